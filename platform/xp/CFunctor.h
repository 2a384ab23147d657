#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace XP
{

// A callable of a fixed signature: a wrapper function, an optional shared state and a
// target object.
//
//   XP::CFunctor<void()> f = XP::MakeFunctor(&Controller::Commit, this);
//   XP::CFunctor<bool()> body = XP::MakeFunctor(&Worker::Step, this);    // a CThread body
//   XP::CFunctor<void(const std::string&)> g = [](const std::string& s) { ... };
//
// Equality decides which subscriber a CDelegate unsubscribes:
// - a member functor equals another when both call the same member operation on the same
//   object, however and whenever each was made (so a destructor can unsubscribe with a
//   freshly made functor);
// - a free-function functor equals another of the same function;
// - a lambda or other callable object equals only copies of the same CFunctor (two functors
//   made from the same lambda expression separately are unequal): keep the copy you
//   subscribed if you need to unsubscribe it.
// Calling an empty functor does nothing and returns a value-initialised result.
// Copies share the state; copying is cheap and thread-safe, calling is as thread-safe as
// the target.
template <class Sig>
class CFunctor;

template <class R, class... A>
class CFunctor<R(A...)>
{
public:
    using Result_t = R;

    CFunctor() = default;

    // From a lambda, a function object or a free function.
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CFunctor> && std::is_invocable_r_v<R, F&, A...>)
        CFunctor(F&& callable)  // NOLINT: implicit on purpose, so a lambda passes where a functor is wanted
    {
        using Fn = std::decay_t<F>;
        m_Wrapper = &CallCallable<Fn>;
        m_StateEqual = &CallableEqual<Fn>;
        m_State = std::make_shared<Fn>(std::forward<F>(callable));
    }

    // From a member operation and its object (what INTERNAL::CMemberFunctorFactoryN and
    // MakeFunctor use).
    template <class C>
    static CFunctor Bind(R (C::*method)(A...), C* object)
    {
        return BindMember<C>(method, object);
    }
    template <class C>
    static CFunctor Bind(R (C::*method)(A...) const, const C* object)
    {
        return BindMember<const C>(method, object);
    }

    R operator()(A... args) const
    {
        if (m_Wrapper == nullptr)
        {
            if constexpr (std::is_void_v<R>)
            {
                return;
            }
            else
            {
                return R{};
            }
        }
        return m_Wrapper(m_Object, m_State.get(), std::forward<A>(args)...);
    }

    bool IsValid() const { return m_Wrapper != nullptr; }
    explicit operator bool() const { return IsValid(); }
    void Reset() { *this = CFunctor(); }

    bool operator==(const CFunctor& other) const
    {
        if (m_Wrapper != other.m_Wrapper || m_Object != other.m_Object)
        {
            return false;
        }
        if (m_State == other.m_State)
        {
            return true;
        }
        // Same wrapper means same state type, so the comparer applies to both.
        return m_StateEqual != nullptr && m_State && other.m_State &&
               m_StateEqual(m_State.get(), other.m_State.get());
    }
    bool operator!=(const CFunctor& other) const { return !(*this == other); }

private:
    using Wrapper_t = R (*)(void* object, void* state, A... args);
    using StateEqual_t = bool (*)(const void*, const void*);

    template <class C, class M>
    static CFunctor BindMember(M method, C* object)
    {
        CFunctor f;
        f.m_Wrapper = &CallMember<C, M>;
        f.m_StateEqual = &ValueEqual<M>;
        f.m_State = std::make_shared<M>(method);
        f.m_Object = const_cast<void*>(static_cast<const void*>(object));
        return f;
    }

    template <class C, class M>
    static R CallMember(void* object, void* state, A... args)
    {
        return (static_cast<C*>(object)->*(*static_cast<M*>(state)))(std::forward<A>(args)...);
    }

    template <class Fn>
    static R CallCallable(void*, void* state, A... args)
    {
        if constexpr (std::is_void_v<R>)
        {
            (*static_cast<Fn*>(state))(std::forward<A>(args)...);
        }
        else
        {
            return (*static_cast<Fn*>(state))(std::forward<A>(args)...);
        }
    }

    template <class T>
    static bool ValueEqual(const void* a, const void* b)
    {
        return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    }

    // Function pointers compare by value; closures have no equality, so only shared state
    // (a copy of the same CFunctor) makes them equal.
    template <class Fn>
    static bool CallableEqual(const void* a, const void* b)
    {
        if constexpr (std::equality_comparable<Fn>)
        {
            return ValueEqual<Fn>(a, b);
        }
        else
        {
            return false;
        }
    }

    Wrapper_t m_Wrapper = nullptr;
    StateEqual_t m_StateEqual = nullptr;
    std::shared_ptr<void> m_State;
    void* m_Object = nullptr;
};

namespace INTERNAL
{

// Factories of member functors by argument count, for code that names the class and the
// argument types explicitly; MakeFunctor below deduces them.
template <class C, class R>
struct CMemberFunctorFactory0
{
    static CFunctor<R()> Make(R (C::*method)(), C* object) { return CFunctor<R()>::Bind(method, object); }
    static CFunctor<R()> Make(R (C::*method)() const, const C* object)
    {
        return CFunctor<R()>::Bind(method, object);
    }
};

template <class C, class R, class A1>
struct CMemberFunctorFactory1
{
    using Functor_t = CFunctor<R(A1)>;
    static Functor_t Make(R (C::*method)(A1), C* object) { return Functor_t::Bind(method, object); }
    static Functor_t Make(R (C::*method)(A1) const, const C* object)
    {
        return Functor_t::Bind(method, object);
    }
};

template <class C, class R, class A1, class A2>
struct CMemberFunctorFactory2
{
    using Functor_t = CFunctor<R(A1, A2)>;
    static Functor_t Make(R (C::*method)(A1, A2), C* object) { return Functor_t::Bind(method, object); }
    static Functor_t Make(R (C::*method)(A1, A2) const, const C* object)
    {
        return Functor_t::Bind(method, object);
    }
};

template <class C, class R, class A1, class A2, class A3>
struct CMemberFunctorFactory3
{
    using Functor_t = CFunctor<R(A1, A2, A3)>;
    static Functor_t Make(R (C::*method)(A1, A2, A3), C* object) { return Functor_t::Bind(method, object); }
    static Functor_t Make(R (C::*method)(A1, A2, A3) const, const C* object)
    {
        return Functor_t::Bind(method, object);
    }
};

template <class C, class R, class A1, class A2, class A3, class A4>
struct CMemberFunctorFactory4
{
    using Functor_t = CFunctor<R(A1, A2, A3, A4)>;
    static Functor_t Make(R (C::*method)(A1, A2, A3, A4), C* object)
    {
        return Functor_t::Bind(method, object);
    }
    static Functor_t Make(R (C::*method)(A1, A2, A3, A4) const, const C* object)
    {
        return Functor_t::Bind(method, object);
    }
};

}  // namespace INTERNAL

// MakeFunctor(&Class::Method, object): the functor's signature is the method's. The object
// may be of a class derived from Class.
template <class C, class O, class R, class... A>
requires std::is_convertible_v<O*, C*> CFunctor<R(A...)> MakeFunctor(R (C::*method)(A...), O* object)
{
    return CFunctor<R(A...)>::Bind(method, static_cast<C*>(object));
}

template <class C, class O, class R, class... A>
requires std::is_convertible_v<const O*, const C*> CFunctor<R(A...)> MakeFunctor(R (C::*method)(A...) const,
                                                                                 const O* object)
{
    return CFunctor<R(A...)>::Bind(method, static_cast<const C*>(object));
}

}  // namespace XP
