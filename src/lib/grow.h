// An array of plain structs that grows as they come, on malloc: kelmor and kelmor-mktape link
// no C++ library (loading it would cost every run half a millisecond), so they use no standard
// container.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

template <class T>
struct grow {
    static_assert(std::is_trivially_copyable_v<T>, "moved by memcpy");
    T *v = nullptr;
    std::size_t n = 0;
    std::size_t cap = 0;

    // Adds x at the end; false where no memory is left.
    bool push(const T &x)
    {
        if (n == cap) {
            std::size_t c = cap == 0 ? 8 : 2 * cap;
            void *p = std::realloc(v, c * sizeof(T));
            if (p == nullptr)
                return false;
            v = static_cast<T *>(p);
            cap = c;
        }
        v[n++] = x;
        return true;
    }
    // Removes k of them from i on.
    void erase(std::size_t i, std::size_t k)
    {
        if (k == 0)
            return;
        std::memmove(v + i, v + i + k, (n - i - k) * sizeof(T));
        n -= k;
    }
    void clear()
    {
        n = 0;
    }
    void drop() // and gives back their memory
    {
        std::free(v);
        v = nullptr;
        n = cap = 0;
    }
    T &operator[](std::size_t i)
    {
        return v[i];
    }
    const T &operator[](std::size_t i) const
    {
        return v[i];
    }
    T *begin()
    {
        return v;
    }
    T *end()
    {
        return v + n;
    }
    [[nodiscard]] bool empty() const
    {
        return n == 0;
    }
};

// Text that grows: s appended to g, which stays NUL-ended; false where no memory is left.
inline bool append(grow<char> &g, const char *s)
{
    if (g.n > 0)
        --g.n; // its NUL
    for (; *s != '\0'; ++s)
        if (!g.push(*s))
            return false;
    return g.push('\0');
}

// A struct made on calloc, its members' own initial values given; and given back.
template <class T>
T *make()
{
    void *p = std::calloc(1, sizeof(T));
    return p != nullptr ? new (p) T() : nullptr;
}

template <class T>
void unmake(T *p)
{
    if (p != nullptr) {
        p->~T();
        std::free(p);
    }
}
