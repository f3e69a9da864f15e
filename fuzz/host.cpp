#include "host.h"

#include <algorithm>

namespace zxfuzz {

std::uint32_t Names::Ref(const std::u16string& text) {
  if (text.empty()) return 0;
  auto [it, inserted] = refs_.try_emplace(text, static_cast<std::uint32_t>(texts_.size() + 1));
  if (inserted) texts_.push_back(text);
  return it->second;
}

const std::u16string* Names::Find(std::uint32_t ref) const {
  if (ref == 0 || ref > texts_.size()) return nullptr;
  return &texts_[ref - 1];
}

std::uint32_t CopyName(const std::u16string& text, char16_t* buffer, std::uint32_t capacity) {
  if (buffer != nullptr && capacity > 0) {
    const std::size_t units = std::min<std::size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), units, buffer);
    buffer[units] = u'\0';
  }
  return static_cast<std::uint32_t>(text.size());
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void SetU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Host Host::Sample() {
  Host host;
  host.cards = {
      Card{3,
           {Port{1, 1, {{16, 100, 2}, {17, 101, 2}, {16, 102, 4}}}, Port{2, 0, {}},
            Port{4, 200, {}}}},
      Card{5, {Port{1, 1, {}}, Port{2, 1, {{20, 7, 2}}}}},
  };
  Trace a;
  a.card = 3;
  a.port = 1;
  a.nameRef = host.names.Ref(u"line monitor on the first port");
  for (std::uint32_t i = 0; i < 7; ++i) a.params[i] = i + 1;
  Trace b;
  b.card = 5;
  b.port = 2;
  b.nameRef = host.names.Ref(u"dlci");
  host.traces = {a, b};
  return host;
}

const Host::Card* Host::FindCard(std::uint32_t num) const {
  for (const Card& card : cards) {
    if (card.num == num) return &card;
  }
  return nullptr;
}

const Host::Port* Host::FindPort(std::uint32_t card, std::uint32_t port) const {
  const Card* c = FindCard(card);
  if (c == nullptr) return nullptr;
  for (const Port& p : c->ports) {
    if (p.num == port) return &p;
  }
  return nullptr;
}

Answer Host::Respond(std::uint32_t command, const std::uint8_t* request,
                     std::uint32_t requestLength, std::uint32_t responseLength) {
  Answer answer = Full(command, request, requestLength);
  if (answer.status == 0 && answer.bytes.size() > responseLength) answer.status = 4;
  if (answer.bytes.size() > responseLength) answer.bytes.resize(responseLength);
  answer.returned = static_cast<std::uint32_t>(answer.bytes.size());
  return answer;
}

Answer Host::Full(std::uint32_t command, const std::uint8_t* request, std::uint32_t requestLength) {
  Answer a;
  auto& out = a.bytes;
  const std::uint32_t w0 = requestLength >= 4 ? GetU32(request) : 0;
  const std::uint32_t w1 = requestLength >= 8 ? GetU32(request + 4) : 0;
  switch (command) {
    case 1:
      PutU32(out, static_cast<std::uint32_t>(cards.size()));
      for (const Card& card : cards) {
        PutU32(out, card.num);
        PutU32(out, 0x11);
        PutU32(out, static_cast<std::uint32_t>(card.ports.size()));
        PutU32(out, 0x33);
      }
      return a;
    case 2: {
      const Card* card = FindCard(w0);
      if (card == nullptr) return Answer{5, {}, 0};
      PutU32(out, card->num);
      PutU32(out, 0x11);
      PutU32(out, static_cast<std::uint32_t>(card->ports.size()));
      PutU32(out, 0x33);
      for (const Port& port : card->ports) {
        PutU32(out, port.num);
        PutU32(out, 1);
        PutU32(out, port.protocol);
        PutU32(out, 3);
        PutU32(out, 4);
        PutU32(out, 5);
      }
      return a;
    }
    case 3:
    case 4:
    case 12: {
      const Port* port = FindPort(w0, w1);
      if (port == nullptr) return Answer{6, {}, 0};
      if (command == 3) {
        for (std::uint32_t v : {port->num, 1u, port->protocol, 3u, 4u, 5u}) PutU32(out, v);
      } else if (command == 4) {
        for (std::uint32_t i = 0; i < 11; ++i) PutU32(out, 1000 + i);
      } else {
        PutU32(out, port->num);
        PutU32(out, 2);
      }
      return a;
    }
    case 6: {
      const Port* port = FindPort(w0, w1);
      if (port == nullptr) return Answer{6, {}, 0};
      if (port->protocol != 1) return Answer{8, {}, 0};
      out.assign(104, 0x5A);
      out[18] = static_cast<std::uint8_t>(port->circuits.size());
      for (const Circuit& c : port->circuits) {
        PutU16(out, c.dlci);
        PutU16(out, c.portRef);
        PutU16(out, c.status);
      }
      return a;
    }
    case 10: {
      const Port* port = FindPort(w0, w1);
      if (port == nullptr) return Answer{6, {}, 0};
      const std::uint16_t ref =
          requestLength >= 10 ? static_cast<std::uint16_t>(request[8] | request[9] << 8) : 0;
      for (const Circuit& c : port->circuits) {
        if (c.portRef != ref) continue;
        PutU16(out, 1);
        PutU16(out, c.portRef);
        PutU16(out, c.dlci);
        PutU16(out, 0);
        for (std::uint32_t i = 0; i < 16; ++i) PutU32(out, 0x80000000u + i);
        return a;
      }
      return Answer{7, {}, 0};
    }
    case 13:
    case 14: {
      if (requestLength != 40) return Answer{3, {}, 0};
      Trace t;
      t.card = w0;
      t.port = w1;
      t.nameRef = GetU32(request + 8);
      for (int i = 0; i < 7; ++i) t.params[i] = GetU32(request + 12 + 4 * i);
      if (command == 13) {
        traces.push_back(t);
        return a;
      }
      for (auto it = traces.begin(); it != traces.end(); ++it) {
        if (it->card == t.card && it->port == t.port) {
          traces.erase(it);
          return a;
        }
      }
      return Answer{9, {}, 0};
    }
    case 15:
      PutU32(out, static_cast<std::uint32_t>(traces.size()));
      for (const Trace& t : traces) {
        PutU32(out, t.card);
        PutU32(out, t.port);
        PutU32(out, t.nameRef);
        for (std::uint32_t p : t.params) PutU32(out, p);
      }
      return a;
    case 16:
      // Nothing in the answer is read: an empty answer fits every buffer.
      return requestLength == 12 ? a : Answer{3, {}, 0};
    default:
      return Answer{2, {}, 0};
  }
}

}  // namespace zxfuzz
