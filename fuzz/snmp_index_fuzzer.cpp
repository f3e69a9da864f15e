// The SNMP subagent's index arithmetic (snmp/table_index.h) against a plain reference: a
// table of fuzzed rows and columns, and fuzzed requests as a manager may send them (partial,
// over-long, between columns, past the end, huge sub-identifiers). GET must find exactly the
// instance asked for; GETNEXT must give the smallest served OID above the request (at it, when
// inclusive), and through a subtree only one that lies before the subtree's end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "table_index.h"

namespace {

using Oid = unsigned long;  // net-snmp's oid on the platforms built for
using Name = std::vector<Oid>;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Less(const Name& a, const Name& b) {
  return zxsnmp::CompareOids(a.data(), a.size(), b.data(), b.size()) < 0;
}

Oid SubId(FuzzedDataProvider& in) {
  // Mostly small numbers, so that requests meet the rows; now and then the extremes.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return ~Oid{0};
    case 1:
      return in.ConsumeIntegral<std::uint32_t>();
    default:
      return in.ConsumeIntegralInRange<Oid>(0, 6);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Name entry = {1, 3, 6, 1, 2, 1, 10, 32, 2, 1};
  const std::size_t indexLength = in.ConsumeIntegralInRange<std::size_t>(1, zxsnmp::kMaxIndex);

  std::set<Oid> columnSet;
  const int columnCount = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < columnCount; ++i) columnSet.insert(in.ConsumeIntegralInRange<Oid>(1, 8));
  const std::vector<Oid> columns(columnSet.begin(), columnSet.end());

  // Rows sorted by index, no two alike, as the snapshot keeps them.
  std::set<Name, decltype(&Less)> rowSet(&Less);
  const int rowCount = in.ConsumeIntegralInRange<int>(0, 12);
  for (int r = 0; r < rowCount; ++r) {
    Name index;
    for (std::size_t i = 0; i < indexLength; ++i) index.push_back(SubId(in));
    rowSet.insert(index);
  }
  const std::vector<Name> rows(rowSet.begin(), rowSet.end());
  const auto table = zxsnmp::MakeTableIndex(
      entry.data(), entry.size(), columns.data(), columns.size(), rows.size(), indexLength,
      [&rows](std::size_t r, Oid* out) { std::copy(rows[r].begin(), rows[r].end(), out); });

  // Every served OID in order: the reference.
  std::vector<Name> all;
  for (Oid c : columns) {
    for (const Name& r : rows) {
      Name n = entry;
      n.push_back(c);
      n.insert(n.end(), r.begin(), r.end());
      all.push_back(n);
    }
  }

  while (in.remaining_bytes() > 0) {
    // A request: a prefix of the entry (maybe changed), then anything.
    Name name(entry.begin(), entry.begin() + in.ConsumeIntegralInRange<std::size_t>(0, 10));
    if (!name.empty() && in.ConsumeBool()) name.back() += in.ConsumeIntegralInRange<int>(0, 2);
    const std::size_t extra = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    for (std::size_t i = 0; i < extra; ++i) {
      name.push_back(in.ConsumeBool() && !columns.empty() ? columns[0] : SubId(in));
    }

    std::size_t row = 0, column = 0;
    bool served = false;
    const bool found = table.Find(name.data(), name.size(), row, served);
    const auto exact = std::find(all.begin(), all.end(), name);
    Require(found == (exact != all.end()));
    if (found) {
      Require(row < rows.size() && name.size() == entry.size() + 1 + indexLength);
      Require(std::equal(rows[row].begin(), rows[row].end(), name.begin() + entry.size() + 1));
    }
    Require(served ==
            (name.size() > entry.size() && std::equal(entry.begin(), entry.end(), name.begin()) &&
             columnSet.count(name[entry.size()]) == 1));

    const auto above = std::upper_bound(all.begin(), all.end(), name, Less);
    const bool next = table.Next(name.data(), name.size(), column, row);
    Require(next == (above != all.end()));
    if (next) {
      Require(column < columns.size() && row < rows.size());
      Require(above == all.begin() + static_cast<std::ptrdiff_t>(column * rows.size() + row));
    }

    // Through a subtree ending at a fuzzed OID, as the master agent hands one over.
    Name end(entry.begin(), entry.begin() + in.ConsumeIntegralInRange<std::size_t>(0, 10));
    if (!end.empty() && in.ConsumeBool()) end.back() += in.ConsumeIntegralInRange<int>(0, 2);
    const std::size_t endExtra = in.ConsumeIntegralInRange<std::size_t>(0, 1 + indexLength);
    for (std::size_t i = 0; i < endExtra; ++i) end.push_back(SubId(in));
    const bool inclusive = in.ConsumeBool();
    const auto from = inclusive ? std::lower_bound(all.begin(), all.end(), name, Less) : above;
    const bool want = from != all.end() && Less(*from, end);
    const bool got =
        table.NextBefore(name.data(), name.size(), inclusive, end.data(), end.size(), column, row);
    Require(got == want);
    if (got) {
      Require(from == all.begin() + static_cast<std::ptrdiff_t>(column * rows.size() + row));
    }
  }
  return 0;
}
