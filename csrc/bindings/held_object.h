// What a Python instance of the module's table and engine classes holds, and
// the conversion of Python ints into addresses.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace xq::bindings {

namespace py = pybind11;

// A Python int taken as an address or a CUDA stream handle: the signed 64-bit
// value's bit pattern, so -1 is the all-ones address and 0 the null pointer.
// It converts to whatever pointer type the member being called takes.
struct Address {
  std::int64_t bits;
  template <class T>
  operator T*() const {  // NOLINT(google-explicit-constructor)
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(bits));
  }
};

// The C++ object behind a Python instance, marked alive once its constructor
// has completed.
//
// pybind11 lets Python allocate an instance without running __init__
// (`cls.__new__(cls)`, or a subclass whose __init__ never calls the base one);
// the first method call on such an instance then allocates the value's storage
// lazily through the class's operator new and hands the method a reference to
// memory no constructor ever ran on. The operator new below zero-fills, so such
// storage reads as not alive, and every binding goes through live(), which
// refuses it the way pybind11 refuses a None where a reference is expected: the
// call fails overload resolution with TypeError before anything is touched.
template <class T>
class Held final : public T {
 public:
  template <class... Args>
  explicit Held(Args&&... args) : T(std::forward<Args>(args)...), alive_(true) {}

  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  static void* operator new(std::size_t bytes) {
    void* p = ::operator new(bytes, std::align_val_t{alignof(Held)});
    std::memset(p, 0, bytes);
    return p;
  }
  // The unsized form is the one pybind11 calls for storage it allocated itself.
  static void operator delete(void* p) noexcept {
    ::operator delete(p, std::align_val_t{alignof(Held)});
  }

  bool alive() const noexcept { return alive_; }

 private:
  bool alive_ = false;
};

template <class T>
T& live(Held<T>& held) {
  if (!held.alive()) throw py::reference_cast_error();
  return held;
}

template <class T>
const T& live(const Held<T>& held) {
  if (!held.alive()) throw py::reference_cast_error();
  return held;
}

// Builds the object of a Python instance inside its __init__. Storage that a
// refused method call allocated before __init__ ran holds no object and is
// released first; if the constructor throws, the new-expression releases its
// storage without running a destructor and the instance stays empty.
template <class T, class... Args>
void construct_held(py::detail::value_and_holder& v_h, Args&&... args) {
  if (void*& lazy = v_h.value_ptr()) {
    Held<T>::operator delete(lazy);
    lazy = nullptr;
  }
  v_h.value_ptr() = new Held<T>(std::forward<Args>(args)...);
}

}  // namespace xq::bindings
