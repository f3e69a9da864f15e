// Where a request lands in one table: the index arithmetic of GET and GETNEXT, apart from
// net-snmp so that it is tested and fuzzed on its own. A table is an entry OID, its served
// columns (ascending), and rows sorted by their index of indexLength sub-identifiers. OIDs
// compare as net-snmp's do: sub-identifier by sub-identifier, a prefix before what extends it.
#ifndef ZXMGM_SNMP_TABLE_INDEX_H
#define ZXMGM_SNMP_TABLE_INDEX_H

#include <algorithm>
#include <cstddef>

namespace zxsnmp {

inline constexpr std::size_t kMaxIndex = 4;  // sub-identifiers of the longest index served

template <typename Oid>
int CompareOids(const Oid* a, std::size_t aLength, const Oid* b, std::size_t bLength) {
  const std::size_t n = std::min(aLength, bLength);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

// One table as the handlers see it. IndexOf(row, Oid* out) writes the row's index.
template <typename Oid, typename IndexOf>
struct TableIndex {
  const Oid* entry;
  std::size_t entryLength;
  const Oid* columns;  // ascending
  std::size_t columnCount;
  std::size_t rows;
  std::size_t indexLength;  // 1..kMaxIndex
  IndexOf indexOf;

  // The first row whose index is above tail.
  std::size_t FirstAbove(const Oid* tail, std::size_t tailLength) const {
    std::size_t lo = 0, hi = rows;
    Oid index[kMaxIndex];
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      indexOf(mid, index);
      if (CompareOids(index, indexLength, tail, tailLength) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  bool ServesColumn(Oid column) const {
    return std::binary_search(columns, columns + columnCount, column);
  }

  // GET: the row of name's instance, if name is entry.column.index of a served column and a
  // row. Else column tells noSuchObject (false) from noSuchInstance (true).
  bool Find(const Oid* name, std::size_t nameLength, std::size_t& row, bool& column) const {
    column = nameLength > entryLength && CompareOids(name, entryLength, entry, entryLength) == 0 &&
             ServesColumn(name[entryLength]);
    if (!column || nameLength != entryLength + 1 + indexLength) return false;
    const Oid* tail = name + entryLength + 1;
    const std::size_t at = FirstAbove(tail, indexLength);
    if (at == 0) return false;
    Oid index[kMaxIndex];
    indexOf(at - 1, index);
    if (CompareOids(index, indexLength, tail, indexLength) != 0) return false;
    row = at - 1;
    return true;
  }

  // GETNEXT over the whole table: the first served (column, row) whose OID is above name, as
  // a position in columns and a row; false past the table's last.
  bool Next(const Oid* name, std::size_t nameLength, std::size_t& column, std::size_t& row) const {
    if (rows == 0 || columnCount == 0) return false;
    const int c = CompareOids(name, std::min(nameLength, entryLength), entry, entryLength);
    if (c > 0) return false;
    column = 0;
    row = 0;
    if (c < 0 || nameLength == entryLength) return true;  // before the entry or at it
    const Oid asked = name[entryLength];
    column =
        static_cast<std::size_t>(std::lower_bound(columns, columns + columnCount, asked) - columns);
    if (column == columnCount) return false;
    if (columns[column] != asked) return true;  // between columns: the next one's first row
    row = FirstAbove(name + entryLength + 1, nameLength - entryLength - 1);
    if (row < rows) return true;
    row = 0;
    return ++column < columnCount;
  }

  // GETNEXT through a subtree that ends at end (exclusive): the first served (column, row) at
  // name (inclusive) or above it, if its OID lies before end; false otherwise. The master
  // agent holds rows of its own past the end of each subtree it hands us.
  bool NextBefore(const Oid* name, std::size_t nameLength, bool inclusive, const Oid* end,
                  std::size_t endLength, std::size_t& column, std::size_t& row) const {
    bool found = false;
    if (inclusive) {
      bool served = false;
      found = Find(name, nameLength, row, served);
      if (found) {
        column = static_cast<std::size_t>(
            std::lower_bound(columns, columns + columnCount, name[entryLength]) - columns);
      }
    }
    if (!found && !Next(name, nameLength, column, row)) return false;
    Oid at[1 + kMaxIndex];
    at[0] = columns[column];
    indexOf(row, at + 1);
    // entry.column.index against end, the entry's part first.
    const std::size_t head = std::min(entryLength, endLength);
    const int c = CompareOids(entry, head, end, head);
    if (c != 0) return c < 0;
    if (endLength <= entryLength) return false;  // end is the entry or a prefix of it
    return CompareOids(at, 1 + indexLength, end + entryLength, endLength - entryLength) < 0;
  }
};

template <typename Oid, typename IndexOf>
TableIndex<Oid, IndexOf> MakeTableIndex(const Oid* entry, std::size_t entryLength,
                                        const Oid* columns, std::size_t columnCount,
                                        std::size_t rows, std::size_t indexLength,
                                        IndexOf indexOf) {
  return {entry, entryLength, columns, columnCount, rows, indexLength, indexOf};
}

}  // namespace zxsnmp

#endif
