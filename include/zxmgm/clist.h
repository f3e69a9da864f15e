// The host class library's ordered list: elements stored by value in linked nodes, the nodes
// allocated in blocks that never move, so an element keeps its address while it stays in the
// list. A new block is as large as the list so far (the capacity doubles), from 2 nodes up to
// 256: a list of one or two elements takes one allocation, a long list one per 256 elements.
#ifndef ZXMGM_CLIST_H
#define ZXMGM_CLIST_H

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>

// Opaque cursor of a list walk; null past the last element.
struct CzxListPosition;
using POSITION = CzxListPosition*;

template <class TYPE, class ARG_TYPE = const TYPE&>
class CList {
  struct Node {
    Node* next = nullptr;
    Node* prev = nullptr;
    TYPE data{};
  };
  // A block: this header, then room for its nodes. Older blocks are full; the newest one is
  // filled from free_ to end_.
  struct Block {
    Block* older;
  };
  static constexpr std::size_t kFirstBlock = 2;
  static constexpr std::size_t kLargestBlock = 256;
  static constexpr std::size_t kNodesOffset =
      (sizeof(Block) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
  static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  template <class Elem, class NodePtr>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TYPE;
    using difference_type = std::ptrdiff_t;
    using pointer = Elem*;
    using reference = Elem&;

    Iter() = default;
    explicit Iter(NodePtr node) : node_(node) {}
    reference operator*() const { return node_->data; }
    pointer operator->() const { return &node_->data; }
    Iter& operator++() {
      node_ = node_->next;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      node_ = node_->next;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.node_ == b.node_; }

   private:
    NodePtr node_ = nullptr;
  };
  using iterator = Iter<TYPE, Node*>;
  using const_iterator = Iter<const TYPE, const Node*>;

  CList() = default;
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;
  ~CList() { RemoveAll(); }

  std::size_t GetCount() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }

  // Stores a default-constructed element, then assigns newElement to it. The growth itself
  // reports an exhausted allocator with the allocator's exception.
  POSITION AddTail(ARG_TYPE newElement) { return Append(newElement); }
  // Appends from a read-only element where ARG_TYPE is a modifiable reference.
  POSITION AddTail(const TYPE& newElement) requires(!std::is_same_v<ARG_TYPE, const TYPE&>) {
    return Append(newElement);
  }

  // Destroys every element, head first, and releases the blocks.
  void RemoveAll() {
    Node* node = head_;
    Block* block = blocks_;
    head_ = tail_ = free_ = end_ = nullptr;
    blocks_ = nullptr;
    count_ = 0;
    while (node != nullptr) {
      Node* next = node->next;
      node->~Node();
      node = next;
    }
    while (block != nullptr) {
      Block* older = block->older;
      ::operator delete(block);
      block = older;
    }
  }

  // REQUIRES: the list is not empty.
  TYPE& GetHead() { return head_->data; }
  const TYPE& GetHead() const { return head_->data; }
  TYPE& GetTail() { return tail_->data; }
  const TYPE& GetTail() const { return tail_->data; }

  POSITION GetHeadPosition() const { return ToPos(head_); }
  POSITION GetTailPosition() const { return ToPos(tail_); }

  // Returns the element at pos and moves pos to the next one (null after the tail).
  TYPE& GetNext(POSITION& pos) {
    Node* node = FromPos(pos);
    pos = ToPos(node->next);
    return node->data;
  }
  const TYPE& GetNext(POSITION& pos) const {
    const Node* node = FromPos(pos);
    pos = ToPos(node->next);
    return node->data;
  }
  TYPE& GetPrev(POSITION& pos) {
    Node* node = FromPos(pos);
    pos = ToPos(node->prev);
    return node->data;
  }
  const TYPE& GetPrev(POSITION& pos) const {
    const Node* node = FromPos(pos);
    pos = ToPos(node->prev);
    return node->data;
  }
  TYPE& GetAt(POSITION pos) { return FromPos(pos)->data; }
  const TYPE& GetAt(POSITION pos) const { return FromPos(pos)->data; }

  iterator begin() { return iterator(head_); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(head_); }
  const_iterator end() const { return const_iterator(); }

 private:
  template <class Arg>
  POSITION Append(Arg& newElement) {
    if (free_ == end_) Grow();
    Node* node = ::new (static_cast<void*>(free_)) Node;
    try {
      node->data = newElement;
    } catch (...) {
      node->~Node();  // the slot stays free for the next element
      throw;
    }
    ++free_;
    node->prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    ++count_;
    return ToPos(node);
  }

  // Adds a block as large as the list so far; throws the allocator's exception, the list
  // unchanged. It runs when the newest block is full, so count_ is the blocks' capacity.
  void Grow() {
    const std::size_t capacity = std::clamp(count_, kFirstBlock, kLargestBlock);
    void* raw = ::operator new(kNodesOffset + capacity * sizeof(Node));
    blocks_ = ::new (raw) Block{blocks_};
    free_ = reinterpret_cast<Node*>(static_cast<unsigned char*>(raw) + kNodesOffset);
    end_ = free_ + capacity;
  }

  static POSITION ToPos(const Node* node) {
    return reinterpret_cast<POSITION>(const_cast<Node*>(node));
  }
  static Node* FromPos(POSITION pos) { return reinterpret_cast<Node*>(pos); }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t count_ = 0;
  Block* blocks_ = nullptr;  // the newest first
  Node* free_ = nullptr;
  Node* end_ = nullptr;
};

#endif
