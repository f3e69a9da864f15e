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
  const SORTS = ['problems', 'state', 'card', 'port', 'dlci', 'cir', 'since', 'frames', 'bytes',
                 'congestion', 'utilisation'];
  // Columns whose largest figures matter first.
  const DOWNWARD = ['cir', 'frames', 'bytes', 'congestion', 'utilisation'];
  const LIMITS = [25, 50, 100, 200];
  // The view's filters and order live in its address, so that a view can be linked; what the
  // address says is taken only where it is a value the page offers.
  const filter = {
    card: /^\d{1,10}$/.test(search.get('card') || '') ? search.get('card') : '',
    port: /^\d{1,10}$/.test(search.get('port') || '') ? search.get('port') : '',
    state: ['active', 'inactive', 'invalid', 'other'].includes(search.get('state')) ? search.get('state') : '',
    dlci: /^\d{1,5}$/.test(search.get('dlci') || '') ? search.get('dlci') : '',
    offset: Math.max(0, Math.floor(Number(search.get('offset')) || 0)),
    limit: LIMITS.includes(Number(search.get('limit'))) ? Number(search.get('limit')) : 50,
    sort: SORTS.includes(search.get('sort')) ? search.get('sort') : 'problems',
    order: search.get('order') === 'desc' ? 'desc' : 'asc',
  };
  if (filter.card === '') filter.port = '';
  let lastCollection = 0;  // seconds since 1970 of the last collection drawn
  let lastAnswer = 0;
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
  // "45s", "12m05s", "3h05m", "2d04h".
  function duration(s) {
    if (s === null || s === undefined) return '\u2013';
    s = Math.max(0, Math.round(s));
    const two = (n) => String(n).padStart(2, '0');
    if (s < 60) return `${s}s`;
    if (s < 3600) return `${Math.floor(s / 60)}m${two(s % 60)}s`;
    if (s < 86400) return `${Math.floor(s / 3600)}h${two(Math.floor(s / 60) % 60)}m`;
    return `${Math.floor(s / 86400)}d${two(Math.floor(s / 3600) % 24)}h`;
  }
  function percent(r) {
    if (r === null || r === undefined) return '\u2013';
    return r < 0.1 ? `${(r * 100).toFixed(1)}%` : `${Math.round(r * 100)}%`;
  }
  function lastOf(series) {
    for (let i = series.length - 1; i >= 0; --i) if (series[i] !== null) return series[i];
    return null;
  }

  // A sparkline of two series (out solid, in dashed) on the collections' times (seconds before
  // the newest, the newest at the right edge); gaps where a rate is unknown.
  function spark(out, inn, times, label) {
    const w = 90, h = 22;
    const span = Math.max(1e-9, -(times[0] || 0));
    const xAt = (i) => (times.length < 2 ? w - 1 : ((times[i] + span) * (w - 2)) / span + 1);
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
        const x = xAt(i);
        const y = h - 2 - (v / top) * (h - 4);
        points.push(`${x.toFixed(1)},${y.toFixed(1)}`);
      });
      flush();
    }
    return svg;
  }

  let times = [];
  function pairCell(c, a, b, label) {
    const td = el('td', { class: 'pair' });
    if (!c.counters) {
      td.appendChild(el('span', { class: 'total' }, 'no statistics'));
      return td;
    }
    const ra = c.rates[a], rb = c.rates[b];
    td.appendChild(el('span', { class: 'total' }, `${count(c.counters[a])} / ${count(c.counters[b])}`));
    td.appendChild(el('span', { class: 'rate' }, `${rate(lastOf(ra))}/s \u00B7 ${rate(lastOf(rb))}/s`));
    td.appendChild(spark(ra, rb, times, `${label}: ${rate(lastOf(ra))} and ${rate(lastOf(rb))} per second`));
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
    lastCollection = h.last_collection;
    const collected = [document.createTextNode(` \u00B7 last collection ${clock(h.last_collection)}` +
      (h.collections && !h.complete ? ' (not complete)' : '') + ` \u00B7 ${h.collections} collections`)];
    // An answer the exporter could not bring up to date says how old its figures are.
    if (h.collections && !h.fresh) {
      collected.push(document.createTextNode(' \u00B7 '),
                     el('span', { class: 'age', id: 'age' }, `figures ${duration(h.age)} old`));
    }
    $('collected').replaceChildren(...collected);
  }

  function renderHost(host) {
    document.title = `${host.name} \u00B7 zxmgm exporter`;
    $('title').textContent = `zxmgm exporter \u00B7 ${host.name}`;
  }

  const SEVERITY = { critical: '\u2716 critical', warning: '\u25B2 warning' };
  function sinceText(since) {
    if (!since || (since.ago === null && !since.wall_clock)) return 'not known';
    const at = since.wall_clock ? clock(since.wall_clock) : `uptime ${duration(since.uptime)}`;
    const ago = since.ago === null ? '' : ` (${duration(since.ago)} ago)`;
    return (since.observed ? 'at least since ' : 'since ') + at + ago;
  }

  function renderProblems(p) {
    const body = $('problem-rows');
    body.textContent = '';
    if (!p) {
      $('problems-summary').textContent = 'Not assessed yet.';
      $('problems-note').textContent = '';
      return;
    }
    for (const f of p.findings) {
      body.appendChild(el('tr', { class: f.severity, 'data-rule': f.rule, 'data-subject': f.subject.name },
                          el('td', {}, el('span', { class: `sev sev-${f.severity}` }, SEVERITY[f.severity] || f.severity)),
                          el('td', { class: 'p-subject' }, f.subject.name),
                          el('td', { class: 'p-text' }, f.text),
                          el('td', { class: 'p-evidence' }, f.evidence),
                          el('td', { class: 'p-since' }, sinceText(f.since))));
    }
    const summary = p.findings.length === 0
      ? [el('span', { class: 'ok' }, '\u25B2 no problems')]
      : [el('span', { class: p.critical ? 'sev sev-critical' : 'sev sev-warning' }, p.status),
         document.createTextNode(`: ${p.critical} critical, ${p.warning} warning`)];
    summary.push(document.createTextNode(p.interval === null ? ' \u00B7 one sweep so far'
                                                            : ` \u00B7 over ${duration(p.interval)}`));
    $('problems-summary').replaceChildren(...summary);
    document.getElementById('problems').hidden = p.findings.length === 0;
    const notes = [];
    if (p.omitted.length) notes.push(`Not checked yet (${p.omitted[0].reason}): ` + p.omitted.map((o) => o.rule).join(', ') + '.');
    for (const r of p.restarts) notes.push(`Counters restarted on ${r.subject.name} (${r.reason}): no rates for the interval.`);
    $('problems-note').textContent = notes.join(' ');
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

  function useCell(u) {
    const td = el('td', { class: 'num c-use' });
    if (!u) {
      td.textContent = '\u2013';
      return td;
    }
    td.appendChild(el('span', { class: 'use' + (u.cir > 1 ? ' over' : ''), title: 'of the CIR' },
                      `${percent(u.cir)} CIR`));
    td.appendChild(el('span', { class: 'use' + (u.line > 1 ? ' over' : ''), title: 'of the line' },
                      `${percent(u.line)} line`));
    return td;
  }

  function renderSort() {
    for (const th of document.querySelectorAll('#circuits th[data-sort]')) {
      const on = th.dataset.sort === filter.sort;
      if (on) th.setAttribute('aria-sort', filter.order === 'desc' ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    }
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
                    el('td', { class: 'c-since' }, c.since ? duration(c.since.ago) : '\u2013'),
                    el('td', { class: 'num c-cir' }, c.cir === undefined ? '\u2013' : count(c.cir)),
                    useCell(c.utilisation));
      tr.appendChild(pairCell(c, 'frames_out', 'frames_in', 'frames out and in')).classList.add('c-frames');
      tr.appendChild(pairCell(c, 'bytes_out', 'bytes_in', 'bytes out and in')).classList.add('c-bytes');
      tr.appendChild(pairCell(c, 'fecn', 'becn', 'FECN and BECN')).classList.add('c-congestion');
      body.appendChild(tr);
    }
    if (list.items.length === 0) {
      body.appendChild(el('tr', {}, el('td', { colspan: 10, class: 'hint' },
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
    document.body.classList.remove('stale');
    times = doc.history.times;
    renderHost(doc.host);
    renderHealth(doc.health);
    renderProblems(doc.problems);
    renderSort();
    renderTree(doc.cards);
    renderFilters(doc.cards);
    renderCircuits(doc.circuits);
    renderEvents(doc.events);
    renderTraces(doc.traces, doc.traces_total);
    $('footer').textContent = `Updated every ${refresh} s; the rates of the last ` +
      `${doc.history.points} collections are kept per circuit, collections less than ` +
      `${doc.history.min_interval} s apart counting as one ` +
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
    q.set('sort', filter.sort);
    q.set('order', filter.order);
    return q.toString();
  }

  // The address says what is shown: the filters, page and order that differ from the defaults.
  function keepInAddress() {
    const q = new URLSearchParams();
    for (const k of ['card', 'port', 'state', 'dlci']) if (filter[k] !== '') q.set(k, filter[k]);
    if (filter.offset) q.set('offset', filter.offset);
    if (filter.limit !== 50) q.set('limit', filter.limit);
    if (filter.sort !== 'problems') q.set('sort', filter.sort);
    if (filter.order !== 'asc') q.set('order', filter.order);
    if (search.has('refresh')) q.set('refresh', search.get('refresh'));
    const text = q.toString();
    const want = window.location.pathname + (text ? '?' + text : '');
    if (want !== window.location.pathname + window.location.search) window.history.replaceState(null, '', want);
  }

  async function update() {
    window.clearTimeout(timer);
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    keepInAddress();
    try {
      const answer = await fetch('/api/state?' + query(), { cache: 'no-store' });
      const doc = await answer.json();
      if (!answer.ok) throw new Error(doc.error || answer.statusText);
      render(doc);
      lastAnswer = Date.now() / 1000;
    } catch (e) {
      // The figures stay, greyed, with the time they are from.
      told = '';
      document.body.classList.add('stale');
      $('agent').replaceChildren(el('span', { class: 'down' },
                                    `\u2716 no answer from the exporter: ${e.message}`));
      $('collected').textContent = lastAnswer
        ? ` \u00B7 last answer ${clock(lastAnswer)} \u00B7 last collection ${clock(lastCollection)}`
        : '';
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

  function sortBy(key) {
    if (filter.sort === key) filter.order = filter.order === 'asc' ? 'desc' : 'asc';
    else {
      filter.sort = key;
      filter.order = DOWNWARD.includes(key) ? 'desc' : 'asc';
    }
    filter.offset = 0;
    renderSort();
    update();
  }

  function start() {
    for (const th of document.querySelectorAll('#circuits th[data-sort]')) {
      const b = el('button', { type: 'button' }, th.textContent);
      b.addEventListener('click', () => sortBy(th.dataset.sort));
      th.replaceChildren(b);
    }
    $('f-state').value = filter.state;
    $('f-dlci').value = filter.dlci;
    $('f-limit').value = String(filter.limit);
    renderSort();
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
