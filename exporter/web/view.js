// The exporter's web view: asks /api/state every few seconds and redraws what it shows. Every
// text from the agent goes into the page as text (textContent, text nodes), never as markup.
'use strict';

(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  const STATES = {
    active: '\u25B2 active',
    inactive: '\u25BC inactive',
    invalid: '\u2716 invalid',
    other: '? other',
    gone: '\u2716 gone',
  };
  const search = new URLSearchParams(window.location.search);
  // Seconds between updates: ?refresh=N (0.5-60), else 3.
  const refresh = Math.min(60, Math.max(0.5, Number(search.get('refresh')) || 3));
  const filter = { card: '', port: '', state: '', dlci: '', offset: 0, limit: 50 };
  let timer = 0;
  let inFlight = false;
  let again = false;

  const $ = (id) => document.getElementById(id);

  // An element with attributes and children; strings become text nodes.
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v !== undefined && v !== null) e.setAttribute(k, String(v));
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return e;
  }

  function stateBadge(word) {
    const known = Object.prototype.hasOwnProperty.call(STATES, word) ? word : 'other';
    return el('span', { class: 'state state-' + known }, STATES[known]);
  }

  const whole = new Intl.NumberFormat('en-US');
  function count(n) { return n === undefined || n === null ? '\u2013' : whole.format(n); }
  function rate(r) {
    if (r === null || r === undefined) return '\u2013';
    return r < 10 ? r.toFixed(2) : r < 1000 ? r.toFixed(1) : whole.format(Math.round(r));
  }
  function clock(seconds) {
    if (!seconds) return '\u2013';
    return new Date(seconds * 1000).toLocaleTimeString('en-GB', { hour12: false });
  }
  function lastOf(series) {
    for (let i = series.length - 1; i >= 0; --i) if (series[i] !== null) return series[i];
    return null;
  }

  // A sparkline of two series (out solid, in dashed); gaps where a rate is unknown.
  function spark(out, inn, label) {
    const w = 90, h = 22, n = Math.max(out.length, 2);
    const top = Math.max(1e-9, ...out.filter((v) => v !== null), ...inn.filter((v) => v !== null));
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'spark');
    svg.setAttribute('width', w);
    svg.setAttribute('height', h);
    svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
    const base = document.createElementNS(SVG, 'line');
    for (const [k, v] of [['x1', 0], ['y1', h - 1], ['x2', w], ['y2', h - 1]]) base.setAttribute(k, v);
    svg.appendChild(base);
    for (const [series, cls] of [[out, 'out'], [inn, 'in']]) {
      let points = [];
      const flush = () => {
        if (points.length > 1) {
          const line = document.createElementNS(SVG, 'polyline');
          line.setAttribute('class', cls);
          line.setAttribute('points', points.join(' '));
          svg.appendChild(line);
        }
        points = [];
      };
      series.forEach((v, i) => {
        if (v === null) return flush();
        const x = (i * (w - 2)) / (n - 1) + 1;
        const y = h - 2 - (v / top) * (h - 4);
        points.push(`${x.toFixed(1)},${y.toFixed(1)}`);
      });
      flush();
    }
    return svg;
  }

  function pairCell(c, a, b, label) {
    const td = el('td', { class: 'pair' });
    if (!c.counters) {
      td.appendChild(el('span', { class: 'total' }, 'no statistics'));
      return td;
    }
    const ra = c.rates[a], rb = c.rates[b];
    td.appendChild(el('span', { class: 'total' }, `${count(c.counters[a])} / ${count(c.counters[b])}`));
    td.appendChild(el('span', { class: 'rate' }, `${rate(lastOf(ra))}/s \u00B7 ${rate(lastOf(rb))}/s`));
    td.appendChild(spark(ra, rb, `${label}: ${rate(lastOf(ra))} and ${rate(lastOf(rb))} per second`));
    return td;
  }

  // The agent's state and last error are announced when they change; the collection's time,
  // which changes on every update, is not.
  let told = '';
  function renderHealth(h) {
    const agent = [h.up ? el('span', { class: 'up' }, '\u25B2 agent up')
                        : el('span', { class: 'down' }, '\u2716 agent down'),
                   document.createTextNode(' \u00B7 '),
                   h.last_error ? el('span', { class: 'error', id: 'last-error' },
                                     `last error ${clock(h.last_error_time)}: ${h.last_error}`)
                                : document.createTextNode('no error')];
    if (h.trace_error) agent.push(el('span', { class: 'error' }, ` \u00B7 ${h.trace_error}`));
    const text = agent.map((n) => n.textContent).join('');
    if (text !== told) {
      told = text;
      $('agent').replaceChildren(...agent);
    }
    $('collected').textContent = ` \u00B7 last collection ${clock(h.last_collection)}` +
      (h.collections && !h.complete ? ' (not complete)' : '') + ` \u00B7 ${h.collections} collections`;
  }

  function node(text, pressed, onClick, extra) {
    const b = el('button', { type: 'button', class: 'node', 'aria-pressed': pressed ? 'true' : 'false' },
                 text, extra);
    b.addEventListener('click', onClick);
    return b;
  }

  function counts(n) {
    if (!n || !n.total) return null;
    const parts = [];
    if (n.active) parts.push(`\u25B2${n.active}`);
    if (n.inactive) parts.push(`\u25BC${n.inactive}`);
    if (n.invalid) parts.push(`\u2716${n.invalid}`);
    if (n.other) parts.push(`?${n.other}`);
    return el('span', { class: 'count', title: `${n.active} active, ${n.inactive} inactive, ` +
                        `${n.invalid} invalid, ${n.other} other` }, parts.join(' '));
  }

  function choose(card, port) {
    filter.card = card;
    filter.port = port;
    filter.offset = 0;
    update();
  }

  function renderTree(cards) {
    const tree = $('tree');
    const focused = document.activeElement && tree.contains(document.activeElement)
      ? document.activeElement.dataset.node : null;
    tree.textContent = '';
    $('tree-all').setAttribute('aria-pressed', filter.card === '' ? 'true' : 'false');
    for (const card of cards) {
      const gone = card.state === 'gone';
      const li = el('li', { 'data-card': card.card });
      const total = { total: 0, active: 0, inactive: 0, invalid: 0, other: 0 };
      for (const p of card.port_list) for (const k of Object.keys(total)) total[k] += p.circuits[k];
      const b = node(`Card ${card.card}`, filter.card === String(card.card) && filter.port === '',
                     () => choose(String(card.card), ''), gone ? stateBadge('gone') : counts(total));
      b.dataset.node = `c${card.card}`;
      li.appendChild(b);
      const ul = el('ul');
      for (const p of card.port_list) {
        const kind = p.frame_relay ? 'frame relay' : p.protocol === null ? 'no summary' : `type ${p.protocol}`;
        const pb = node(`Port ${p.port} \u00B7 ${kind}`,
                        filter.card === String(card.card) && filter.port === String(p.port),
                        () => choose(String(card.card), String(p.port)), counts(p.circuits));
        pb.dataset.node = `c${card.card}p${p.port}`;
        ul.appendChild(el('li', { 'data-port': p.port }, pb));
      }
      li.appendChild(ul);
      tree.appendChild(li);
    }
    if (focused) {
      const again = tree.querySelector(`[data-node="${focused}"]`);
      if (again) again.focus();
    }
  }

  function options(select, values, current) {
    while (select.options.length > 1) select.remove(1);
    for (const v of values) select.appendChild(el('option', { value: v }, String(v)));
    select.value = values.map(String).includes(current) ? current : '';
  }

  function renderFilters(cards) {
    options($('f-card'), cards.map((c) => c.card), filter.card);
    const card = cards.find((c) => String(c.card) === filter.card);
    options($('f-port'), card ? card.port_list.map((p) => p.port) : [], filter.port);
    $('f-port').disabled = !card;
  }

  function renderCircuits(list) {
    const body = $('circuit-rows');
    const focusedRow = document.activeElement && body.contains(document.activeElement)
      ? document.activeElement.dataset.key : null;
    body.textContent = '';
    for (const c of list.items) {
      const key = `${c.card}/${c.port}/${c.dlci}`;
      const tr = el('tr', { tabindex: '-1', 'data-key': key, 'data-state': c.state },
                    el('td', { class: 'c-state' }, stateBadge(c.state)),
                    el('td', { class: 'num c-card' }, String(c.card)),
                    el('td', { class: 'num c-port' }, String(c.port)),
                    el('td', { class: 'num c-dlci' }, String(c.dlci)),
                    el('td', { class: 'num c-cir' }, c.cir === undefined ? '\u2013' : count(c.cir)));
      tr.appendChild(pairCell(c, 'frames_out', 'frames_in', 'frames out and in')).classList.add('c-frames');
      tr.appendChild(pairCell(c, 'bytes_out', 'bytes_in', 'bytes out and in')).classList.add('c-bytes');
      tr.appendChild(pairCell(c, 'fecn', 'becn', 'FECN and BECN')).classList.add('c-congestion');
      body.appendChild(tr);
    }
    if (list.items.length === 0) {
      body.appendChild(el('tr', {}, el('td', { colspan: 8, class: 'hint' },
                                         list.total ? 'No circuit matches.' : 'No circuits.')));
    }
    // One row is reached by Tab; the arrows move from there.
    const rows = body.querySelectorAll('tr[data-key]');
    let current = focusedRow ? body.querySelector(`tr[data-key="${focusedRow}"]`) : null;
    if (rows.length) (current || rows[0]).setAttribute('tabindex', '0');
    if (current) current.focus();
    const from = list.matching ? list.offset + 1 : 0;
    const to = list.offset + list.items.length;
    $('page-info').textContent = `${from}\u2013${to} of ${list.matching}` +
      (list.matching !== list.total ? ` (of ${list.total} circuits)` : ' circuits');
    $('prev').disabled = list.offset === 0;
    $('next').disabled = to >= list.matching;
  }

  function renderEvents(events) {
    const ol = $('events');
    ol.textContent = '';
    for (let i = events.length - 1; i >= 0; --i) {
      const e = events[i];
      ol.appendChild(el('li', { 'data-kind': e.kind, 'data-collection': e.collection },
                        el('time', {}, clock(e.time)), el('span', { class: 'kind' }, e.kind),
                        e.text));
    }
    if (!events.length) ol.appendChild(el('li', { class: 'hint' }, 'Nothing changed yet.'));
  }

  function renderTraces(traces, total) {
    const body = $('trace-rows');
    body.textContent = '';
    for (const t of traces) {
      body.appendChild(el('tr', {}, el('td', { class: 'num' }, String(t.card)),
                          el('td', { class: 'num' }, String(t.port)), el('td', { class: 't-name' }, t.name),
                          el('td', {}, t.params.join(' '))));
    }
    if (!traces.length) body.appendChild(el('tr', {}, el('td', { colspan: 4, class: 'hint' }, 'No traces.')));
    if (total > traces.length) {
      body.appendChild(el('tr', {}, el('td', { colspan: 4, class: 'hint' },
                                       `and ${count(total - traces.length)} more`)));
    }
  }

  function render(doc) {
    renderHealth(doc.health);
    renderTree(doc.cards);
    renderFilters(doc.cards);
    renderCircuits(doc.circuits);
    renderEvents(doc.events);
    renderTraces(doc.traces, doc.traces_total);
    $('footer').textContent = `Updated every ${refresh} s; the rates of the last ` +
      `${doc.history.points} collections are kept per circuit ` +
      `(about ${Math.round(doc.history.bytes_per_circuit / 100) / 10} KB each, ` +
      `${count(doc.history.circuits_held)} circuits held).`;
    document.body.dataset.collection = doc.health.collections;
    document.body.dataset.updates = Number(document.body.dataset.updates || 0) + 1;
  }

  function query() {
    const q = new URLSearchParams();
    for (const k of ['card', 'port', 'state', 'dlci']) if (filter[k] !== '') q.set(k, filter[k]);
    q.set('offset', filter.offset);
    q.set('limit', filter.limit);
    return q.toString();
  }

  async function update() {
    window.clearTimeout(timer);
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    try {
      const answer = await fetch('/api/state?' + query(), { cache: 'no-store' });
      const doc = await answer.json();
      if (!answer.ok) throw new Error(doc.error || answer.statusText);
      render(doc);
    } catch (e) {
      told = '';
      $('agent').replaceChildren(el('span', { class: 'down' },
                                    `\u2716 no answer from the exporter: ${e.message}`));
      $('collected').textContent = '';
    } finally {
      inFlight = false;
      if (again) {
        again = false;
        update();
      } else {
        timer = window.setTimeout(update, refresh * 1000);
      }
    }
  }

  function onFilter() {
    filter.card = $('f-card').value;
    filter.port = filter.card === '' ? '' : $('f-port').value;
    filter.state = $('f-state').value;
    filter.limit = Number($('f-limit').value);
    filter.offset = 0;
    update();
  }

  let typing = 0;
  function onSearch() {
    const text = $('f-dlci').value.trim();
    window.clearTimeout(typing);
    if (text !== '' && !/^\d{1,5}$/.test(text)) {
      $('f-dlci').setAttribute('aria-invalid', 'true');
      return;
    }
    $('f-dlci').removeAttribute('aria-invalid');
    typing = window.setTimeout(() => {
      filter.dlci = text;
      filter.offset = 0;
      update();
    }, 250);
  }

  function onRowKey(e) {
    const row = e.target.closest('tr[data-key]');
    if (!row) return;
    let next = null;
    if (e.key === 'ArrowDown') next = row.nextElementSibling;
    else if (e.key === 'ArrowUp') next = row.previousElementSibling;
    else if (e.key === 'Home') next = row.parentElement.firstElementChild;
    else if (e.key === 'End') next = row.parentElement.lastElementChild;
    else if (e.key === 'PageDown' && !$('next').disabled) { $('next').click(); e.preventDefault(); return; }
    else if (e.key === 'PageUp' && !$('prev').disabled) { $('prev').click(); e.preventDefault(); return; }
    if (!next || !next.dataset.key) return;
    e.preventDefault();
    row.setAttribute('tabindex', '-1');
    next.setAttribute('tabindex', '0');
    next.focus();
  }

  function start() {
    $('filters').addEventListener('submit', (e) => e.preventDefault());
    for (const id of ['f-card', 'f-port', 'f-state', 'f-limit']) $(id).addEventListener('change', onFilter);
    $('f-dlci').addEventListener('input', onSearch);
    $('tree-all').addEventListener('click', () => choose('', ''));
    $('prev').addEventListener('click', () => {
      filter.offset = Math.max(0, filter.offset - filter.limit);
      update();
    });
    $('next').addEventListener('click', () => {
      filter.offset += filter.limit;
      update();
    });
    $('circuit-rows').addEventListener('keydown', onRowKey);
    document.addEventListener('keydown', (e) => {
      const t = e.target.tagName;
      if (e.key === '/' && t !== 'INPUT' && t !== 'SELECT' && t !== 'TEXTAREA') {
        e.preventDefault();
        $('f-dlci').focus();
      }
    });
    update();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
