// The ordered list across the boundaries of its storage blocks: element addresses, walk order
// both ways, destruction order, a failed append, reuse after RemoveAll, and read-only walks.
#include <zxmgm/clist.h>

#include <gmock/gmock.h>

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Sizes either side of the block boundaries (blocks of 2, 2, 4, ... up to 256 nodes).
constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 8, 9, 255, 256, 257, 600};

struct alignas(16) Wide {
  std::uint64_t value = 0;
  std::uint64_t pad = 0;
};

// Walks forward with GetNext, backward with GetPrev and with the iterators, and checks every
// element is where it was stored and holds what was stored, in order.
template <class T, class A>
void ExpectWalks(CList<T, A>& list, const std::vector<T*>& addresses) {
  ASSERT_EQ(list.GetCount(), addresses.size());
  std::size_t i = 0;
  for (POSITION pos = list.GetHeadPosition(); pos != nullptr; ++i) {
    ASSERT_LT(i, addresses.size());
    EXPECT_EQ(&list.GetAt(pos), addresses[i]);
    T& element = list.GetNext(pos);
    EXPECT_EQ(&element, addresses[i]);
    EXPECT_EQ(element.value, i);
  }
  EXPECT_EQ(i, addresses.size());
  for (POSITION pos = list.GetTailPosition(); pos != nullptr;) {
    ASSERT_GT(i, 0u);
    EXPECT_EQ(&list.GetPrev(pos), addresses[--i]);
  }
  EXPECT_EQ(i, 0u);
  for (T& element : list) EXPECT_EQ(&element, addresses[i++]);
  EXPECT_EQ(i, addresses.size());
}

TEST(CListBlocks, ElementsKeepTheirAddressesAcrossBlocks) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    CList<Wide, Wide&> list;
    std::vector<Wide*> addresses;
    for (std::size_t i = 0; i < n; ++i) {
      Wide w;
      w.value = i;
      list.AddTail(w);
      addresses.push_back(&list.GetTail());
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(addresses.back()) % alignof(Wide), 0u);
    }
    EXPECT_EQ(&list.GetHead(), addresses.front());
    ExpectWalks(list, addresses);
  }
}

struct Tracked {
  std::size_t value = 0;
  std::vector<std::size_t>* destroyed = nullptr;
  ~Tracked() {
    if (destroyed != nullptr) destroyed->push_back(value);
  }
};

TEST(CListBlocks, RemoveAllAndTheDestructorDestroyHeadFirstAcrossBlocks) {
  for (const bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "destructor" : "RemoveAll");
    std::vector<std::size_t> destroyed;
    {
      CList<Tracked, Tracked&> list;
      for (std::size_t i = 0; i < 600; ++i) {
        Tracked t;
        t.value = i;
        t.destroyed = &destroyed;
        list.AddTail(t);
        t.destroyed = nullptr;
      }
      if (!byDestructor) {
        list.RemoveAll();
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.GetCount(), 0u);
        EXPECT_EQ(list.GetHeadPosition(), nullptr);
        EXPECT_EQ(list.GetTailPosition(), nullptr);
        EXPECT_TRUE(list.begin() == list.end());
      }
    }
    ASSERT_EQ(destroyed.size(), 600u);
    for (std::size_t i = 0; i < destroyed.size(); ++i) ASSERT_EQ(destroyed[i], i);
  }
}

// Assignable but not copy-constructible, like the tree's nodes; counts live instances and can
// be told to fail its default construction or its assignment.
struct Fragile {
  static inline int live = 0;
  static inline bool failConstruction = false;
  static inline bool failAssignment = false;
  std::size_t value = 0;

  Fragile() {
    if (failConstruction) throw std::runtime_error("construction");
    ++live;
  }
  Fragile(const Fragile&) = delete;
  Fragile& operator=(const Fragile& other) {
    if (failAssignment) throw std::runtime_error("assignment");
    value = other.value;
    return *this;
  }
  ~Fragile() { --live; }
};
static_assert(!std::is_copy_constructible_v<Fragile>);

TEST(CListBlocks, AFailedAppendLeavesTheListAsItWas) {
  // Failing into an empty list, inside a block, at the end of a block and of a later one.
  for (const std::size_t before : {0, 1, 2, 3, 4, 8, 256}) {
    for (const bool inConstruction : {false, true}) {
      SCOPED_TRACE(testing::Message() << before << (inConstruction ? " construction" : ""));
      Fragile::live = 0;
      {
        CList<Fragile, Fragile&> list;
        std::vector<Fragile*> addresses;
        Fragile arg;
        for (std::size_t i = 0; i < before; ++i) {
          arg.value = i;
          list.AddTail(arg);
          addresses.push_back(&list.GetTail());
        }
        const POSITION tail = list.GetTailPosition();
        arg.value = 1000;
        (inConstruction ? Fragile::failConstruction : Fragile::failAssignment) = true;
        EXPECT_THROW(list.AddTail(arg), std::runtime_error);
        Fragile::failConstruction = Fragile::failAssignment = false;
        EXPECT_EQ(Fragile::live, static_cast<int>(before) + 1) << "the failed element is gone";
        EXPECT_EQ(list.GetTailPosition(), tail);
        ExpectWalks(list, addresses);

        // The list goes on growing as if nothing had happened.
        for (std::size_t i = before; i < before + 3; ++i) {
          arg.value = i;
          list.AddTail(arg);
          addresses.push_back(&list.GetTail());
        }
        ExpectWalks(list, addresses);
      }
      EXPECT_EQ(Fragile::live, 0);
    }
  }
}

TEST(CListBlocks, AListIsReusableAfterRemoveAll) {
  CList<Wide, Wide&> list;
  for (const std::size_t n : {300u, 0u, 3u, 257u}) {
    SCOPED_TRACE(n);
    std::vector<Wide*> addresses;
    for (std::size_t i = 0; i < n; ++i) {
      Wide w;
      w.value = i;
      list.AddTail(w);
      addresses.push_back(&list.GetTail());
    }
    ExpectWalks(list, addresses);
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    EXPECT_TRUE(list.begin() == list.end());
  }
}

TEST(CListBlocks, ReadOnlyWalksSeeTheSameElements) {
  CList<int> list;  // ARG_TYPE const int&
  std::vector<const int*> addresses;
  for (int i = 0; i < 20; ++i) {
    const int value = i * 3;
    list.AddTail(value);
    addresses.push_back(&list.GetTail());
  }
  const CList<int>& view = list;
  static_assert(std::is_same_v<decltype(*view.begin()), const int&>);
  static_assert(std::is_same_v<decltype(view.GetNext(std::declval<POSITION&>())), const int&>);
  EXPECT_EQ(&view.GetHead(), addresses.front());
  EXPECT_EQ(&view.GetTail(), addresses.back());
  std::vector<int> forward;
  for (POSITION pos = view.GetHeadPosition(); pos != nullptr;) {
    EXPECT_EQ(&view.GetAt(pos), addresses[forward.size()]);
    forward.push_back(view.GetNext(pos));
  }
  std::vector<int> backward;
  for (POSITION pos = view.GetTailPosition(); pos != nullptr;) {
    backward.insert(backward.begin(), view.GetPrev(pos));
  }
  std::vector<int> iterated(view.begin(), view.end());
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i * 3);
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(backward, expected);
  EXPECT_EQ(iterated, expected);

  // A read-only element appended where ARG_TYPE is a modifiable reference.
  CList<int, int&> refs;
  const int seven = 7;
  refs.AddTail(seven);
  EXPECT_EQ(refs.GetHead(), 7);
}

TEST(CListTest, ElementsKeepTheirAddressesAndWalkInOrder) {
  CList<int, int&> list;
  std::vector<int*> addresses;
  for (int i = 0; i < 5; ++i) {
    list.AddTail(i);
    addresses.push_back(&list.GetTail());
  }
  EXPECT_EQ(list.GetCount(), 5u);
  EXPECT_EQ(&list.GetHead(), addresses.front());
  std::vector<int> walked;
  POSITION pos = list.GetHeadPosition();
  std::size_t i = 0;
  while (pos != nullptr) {
    int& x = list.GetNext(pos);
    EXPECT_EQ(&x, addresses[i++]);
    walked.push_back(x);
  }
  EXPECT_THAT(walked, ::testing::ElementsAre(0, 1, 2, 3, 4));
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetHeadPosition(), nullptr);
}

TEST(CListTest, RemoveAllDestroysHeadFirst) {
  static std::vector<int> order;
  struct Tracked {
    int id = -1;
    ~Tracked() {
      if (id >= 0) order.push_back(id);
    }
  };
  order.clear();
  {
    CList<Tracked, Tracked&> list;
    for (int i = 0; i < 3; ++i) {
      Tracked t;
      t.id = i;
      list.AddTail(t);
      t.id = -1;
    }
    list.RemoveAll();
    EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2));
  }
}

}  // namespace
