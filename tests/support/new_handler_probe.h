// A new handler that counts its calls and notes the thread of the last one,
// for the tests of a helper's failed allocation handed over to its owner.
// While a probe lives it is the process's new handler (or there is none, for
// a probe made without it); the one before is back when it goes. It returns,
// so an allocation that really fails meanwhile would ask it for ever: the
// tests make failures only by throwing std::bad_alloc.
#pragma once

#include <thread>

class NewHandlerProbe {
public:
    explicit NewHandlerProbe(bool installed = true);
    ~NewHandlerProbe();
    NewHandlerProbe(const NewHandlerProbe&) = delete;
    NewHandlerProbe& operator=(const NewHandlerProbe&) = delete;

    int calls() const;
    std::thread::id thread() const;   // of the last call

private:
    void (*before_)();
};
