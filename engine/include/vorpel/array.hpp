#pragma once
// One- and two-dimensional arrays indexed from 1, two-dimensional ones stored column-major (first
// index fastest: for per-snapshot arrays all K replicas of snapshot 1, then of snapshot 2, ...), which
// is also the order of the values in the input files. Views borrow; Arrays own.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "textio/error.hpp"

namespace vorpel {

// A strided one-dimensional view: element i (1-based) is data[(i - 1) * stride].
template <class T>
class View1 {
 public:
  View1() = default;
  View1(T* data, std::int32_t extent, std::ptrdiff_t stride = 1)
      : data_(data), extent_(extent < 0 ? 0 : extent), stride_(stride) {}
  template <class U, class = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
  View1(const View1<U>& other)  // NOLINT(google-explicit-constructor): T -> const T
      : data_(other.data()), extent_(other.extent()), stride_(other.stride()) {}

  T& operator()(std::int32_t i) const {
    assert(i >= 1 && i <= extent_);
    return data_[static_cast<std::ptrdiff_t>(i - 1) * stride_];
  }
  std::int32_t extent() const { return extent_; }
  std::ptrdiff_t stride() const { return stride_; }
  T* data() const { return data_; }
  bool contiguous() const { return stride_ == 1; }

 private:
  T* data_ = nullptr;
  std::int32_t extent_ = 0;
  std::ptrdiff_t stride_ = 1;
};

// A dense column-major two-dimensional view: element (i, j) is data[(i - 1) + (j - 1) * extent(1)].
template <class T>
class View2 {
 public:
  View2() = default;
  View2(T* data, std::int32_t extent1, std::int32_t extent2)
      : data_(data), extent1_(extent1 < 0 ? 0 : extent1), extent2_(extent2 < 0 ? 0 : extent2) {}
  template <class U, class = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
  View2(const View2<U>& other)  // NOLINT(google-explicit-constructor): T -> const T
      : data_(other.data()), extent1_(other.extent(1)), extent2_(other.extent(2)) {}

  T& operator()(std::int32_t i, std::int32_t j) const {
    assert(i >= 1 && i <= extent1_ && j >= 1 && j <= extent2_);
    return data_[static_cast<std::ptrdiff_t>(i - 1) + static_cast<std::ptrdiff_t>(j - 1) * extent1_];
  }
  std::int32_t extent(int dim) const { return dim == 1 ? extent1_ : extent2_; }
  std::size_t size() const { return static_cast<std::size_t>(extent1_) * static_cast<std::size_t>(extent2_); }
  T* data() const { return data_; }
  // Row i: the extent(2) values (i, 1), (i, 2), ..., e.g. the N snapshots of replica i.
  View1<T> row(std::int32_t i) const {
    assert(i >= 1 && i <= extent1_);
    return View1<T>(data_ + (i - 1), extent2_, extent1_);
  }
  // Column j: the extent(1) values (1, j), (2, j), ... (contiguous).
  View1<T> column(std::int32_t j) const {
    assert(j >= 1 && j <= extent2_);
    return View1<T>(data_ + static_cast<std::ptrdiff_t>(j - 1) * extent1_, extent1_);
  }
  // All elements in storage order as one contiguous view; refused when there are more than a view's
  // extent holds (2^31 - 1), rather than wrapping to a view of a few elements.
  View1<T> flat() const {
    if (size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw textio::RunTimeError("An array of " + std::to_string(extent1_) + " by " + std::to_string(extent2_) + " = " +
                                 std::to_string(size()) + " values is more than the 2147483647 of a flat view");
    }
    return View1<T>(data_, static_cast<std::int32_t>(size()));
  }

 private:
  T* data_ = nullptr;
  std::int32_t extent1_ = 0;
  std::int32_t extent2_ = 0;
};

// Zero-filled storage of arithmetic values. calloc hands out large blocks as untouched zero pages, so a
// K-by-N array costs nothing until it is written, and is then written on the threads that fill it.
template <class T>
class ZeroBuffer {
  static_assert(std::is_arithmetic_v<T>, "all-bits-zero must be the value T{}");

 public:
  ZeroBuffer() = default;
  explicit ZeroBuffer(std::size_t size) : size_(size) {
    if (size == 0) return;
    data_ = static_cast<T*>(std::calloc(size, sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ZeroBuffer(const ZeroBuffer& other) : ZeroBuffer(other.size_) {
    if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }
  ZeroBuffer(ZeroBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ZeroBuffer& operator=(ZeroBuffer other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~ZeroBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void fill(T value) { std::fill(data_, data_ + size_, value); }
  // Fills unless the value is all-bits-zero already (-0.0 is not).
  void fill_unless_zero(T value) {
    const T zero{};
    if (std::memcmp(&value, &zero, sizeof(T)) != 0) fill(value);
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Owning arrays. Elements start as T{} (zero), so nothing is ever read uninitialised.
template <class T>
class Array1 {
 public:
  Array1() = default;
  explicit Array1(std::int32_t extent, T value = T{}) : values_(static_cast<std::size_t>(extent < 0 ? 0 : extent)) {
    values_.fill_unless_zero(value);
  }

  T& operator()(std::int32_t i) {
    assert(i >= 1 && i <= extent());
    return values_[static_cast<std::size_t>(i - 1)];
  }
  const T& operator()(std::int32_t i) const {
    assert(i >= 1 && i <= extent());
    return values_[static_cast<std::size_t>(i - 1)];
  }
  std::int32_t extent() const { return static_cast<std::int32_t>(values_.size()); }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  void fill(T value) { values_.fill(value); }
  // Every element in storage order, e.g. for a whole-array read or a free-format line.
  std::span<T> elements() { return {values_.data(), values_.size()}; }
  std::span<const T> elements() const { return {values_.data(), values_.size()}; }

  View1<T> view() { return View1<T>(values_.data(), extent()); }
  View1<const T> view() const { return View1<const T>(values_.data(), extent()); }
  operator View1<T>() { return view(); }              // NOLINT(google-explicit-constructor)
  operator View1<const T>() const { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  ZeroBuffer<T> values_;
};

template <class T>
class Array2 {
 public:
  Array2() = default;
  Array2(std::int32_t extent1, std::int32_t extent2, T value = T{})
      : extent1_(extent1 < 0 ? 0 : extent1),
        extent2_(extent2 < 0 ? 0 : extent2),
        values_(static_cast<std::size_t>(extent1_) * static_cast<std::size_t>(extent2_)) {
    values_.fill_unless_zero(value);
  }

  T& operator()(std::int32_t i, std::int32_t j) { return view()(i, j); }
  const T& operator()(std::int32_t i, std::int32_t j) const { return view()(i, j); }
  std::int32_t extent(int dim) const { return dim == 1 ? extent1_ : extent2_; }
  std::size_t size() const { return values_.size(); }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  void fill(T value) { values_.fill(value); }
  // Every element in storage order (replica fastest), as the input files hold them.
  std::span<T> elements() { return {values_.data(), values_.size()}; }
  std::span<const T> elements() const { return {values_.data(), values_.size()}; }

  View2<T> view() { return View2<T>(values_.data(), extent1_, extent2_); }
  View2<const T> view() const { return View2<const T>(values_.data(), extent1_, extent2_); }
  operator View2<T>() { return view(); }              // NOLINT(google-explicit-constructor)
  operator View2<const T>() const { return view(); }  // NOLINT(google-explicit-constructor)
  View1<T> row(std::int32_t i) { return view().row(i); }
  View1<const T> row(std::int32_t i) const { return view().row(i); }

 private:
  std::int32_t extent1_ = 0;
  std::int32_t extent2_ = 0;
  ZeroBuffer<T> values_;
};

}  // namespace vorpel
