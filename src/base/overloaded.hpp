#pragma once

namespace korvane::base {

// A visitor made of several lambdas, one per alternative:
//   std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, variant);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// clang does not deduce an aggregate's pack from its initialisers without this guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace korvane::base
