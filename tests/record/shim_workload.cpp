#include "shim_workload.h"

#include <zxmgm/zxcomm.h>
#include <zxmgm/zxmgm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zxtest {
namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char b[3];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    text += b;
  }
  return text;
}

std::string Narrow(const char16_t* text) {
  std::string s;
  for (; *text != u'\0'; ++text) s += static_cast<char>(*text);
  return s;
}

struct Call {
  std::uint32_t command;
  std::optional<std::vector<std::uint8_t>> request;
  std::uint32_t requestLength;
  std::optional<std::uint32_t> responseLength;  // nullopt: no buffer
  bool cell;
};

}  // namespace

void RunShimWorkload(std::FILE* out) {
  const std::uint32_t h = ZxCommMgOpen();
  std::fprintf(out, "open -> %u\n", h);
  const std::vector<Call> calls = {
      {7, std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}, 8, 32, true},  // fits
      {7, std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}, 8, 6, true},   // head, status 4
      {7, std::nullopt, 0, 24, true},                                       // no request
      {7, std::vector<std::uint8_t>{9, 8, 7}, 3, std::nullopt, true},       // no buffer
      {7, std::vector<std::uint8_t>{5}, 1, 24, false},                      // no cell
      {99, std::vector<std::uint8_t>{1, 2}, 2, 16, true},                   // cell left alone
      {98, std::nullopt, 0, 4, true},                                       // returned 1000
  };
  for (const Call& c : calls) {
    std::vector<std::uint8_t> response(c.responseLength.value_or(0), 0xEE);
    std::uint32_t cell = 0xC0FFEE;
    const std::uint32_t status =
        ZxCommMgCommand(h, c.command, c.request ? c.request->data() : nullptr, c.requestLength,
                        c.responseLength ? response.data() : nullptr, c.responseLength.value_or(0),
                        c.cell ? &cell : nullptr);
    std::fprintf(out, "command %u -> status %u cell %u buffer %s\n", c.command, status, cell,
                 Hex(response).c_str());
  }
  const std::uint32_t ref = ZxCommMgNameRef(u"lmi");
  std::fprintf(out, "nameref lmi -> %u, null -> %u, empty -> %u\n", ref, ZxCommMgNameRef(nullptr),
               ZxCommMgNameRef(u""));
  for (const std::uint32_t capacity : {16u, 3u, 1u, 0u}) {
    char16_t text[16] = {u'x', u'x', u'x', u'\0'};
    const std::uint32_t length = ZxCommMgNameText(ref, capacity > 0 ? text : nullptr, capacity);
    std::fprintf(out, "nametext capacity %u -> %u \"%s\"\n", capacity, length,
                 Narrow(text).c_str());
  }
  std::fprintf(out, "close -> %u\n", ZxCommMgClose(h));

  // The library over the same command library.
  CzxMgmServer server;
  CList<CzxMgmCardInfo, CzxMgmCardInfo&> cards;
  std::fprintf(out, "card list -> %u\n", server.GetCardInfoList(cards).GetdwCode());
  for (const CzxMgmCardInfo& card : cards) {
    std::fprintf(out, "  card %u %u %u %u\n", card.dwCardNum, card.dwInfo1, card.dwPortCount,
                 card.dwInfo3);
  }
  CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> traces;
  std::fprintf(out, "trace list -> %u\n", server.GetTraceList(traces).GetdwCode());
  for (const CzxMgmTraceSpec& trace : traces) {
    std::fprintf(out, "  trace %s card %u port %u param1 %u param7 %u\n",
                 Narrow(trace.GetlpszName()).c_str(), trace.dwCardNum, trace.dwPortNum,
                 trace.dwParam1, trace.dwParam7);
  }
  CzxMgmTraceSpec spec;
  spec.SetstrName(u"lmi");
  std::fprintf(out, "trace name lmi -> reference %u\n", spec.dwNameRef);
}

}  // namespace zxtest
