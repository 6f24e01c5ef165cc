#pragma once

#include <cstdlib>

// Owner of a block from the C allocator (a text, an array of plain values,
// or an object made with kvqa_new): when it goes out of scope it ends the
// object's life (nothing to do for texts and arrays) and frees the block,
// unless release() handed the block out first. The one owner type of the
// agent's heap memory.
template <typename T>
class HeapPtr {
 public:
  explicit HeapPtr(T* ptr = nullptr) : ptr_(ptr) {}
  ~HeapPtr() { reset(); }
  HeapPtr(HeapPtr&& other) noexcept : ptr_(other.release()) {}
  HeapPtr& operator=(HeapPtr&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HeapPtr(const HeapPtr&) = delete;
  HeapPtr& operator=(const HeapPtr&) = delete;

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T* release() {
    T* ptr = ptr_;
    ptr_ = nullptr;
    return ptr;
  }
  void reset(T* ptr = nullptr) {
    T* old = ptr_;
    ptr_ = ptr;
    if (old == nullptr) return;
    old->~T();
    free(old);
  }

 private:
  T* ptr_;
};
