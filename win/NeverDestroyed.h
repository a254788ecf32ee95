// NeverDestroyed<T>: an object of static storage, constructed when its
// program or DLL is loaded, whose destructor never runs by itself.
//
// A DLL's static destructors run from its entry routine, under the loader
// lock, at FreeLibrary and at process exit alike. An object whose destructor
// frees libraries, or tears down what other threads may still be using, is
// held here instead, and its owner ends it when it is safe to (or leaves it
// to the end of the process).
#pragma once

template <typename T>
union NeverDestroyed {
  NeverDestroyed() : object() {}
  ~NeverDestroyed() {}
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T object;
};
