// The sixteen fixed-slot embedding getters, in registration order, with the
// slot each reads.
#pragma once

#include <cstddef>
#include <type_traits>

template <std::size_t K>
using SlotC = std::integral_constant<std::size_t, K>;

// Calls f(SlotC<slot>, getter name, dimension digits as "0,1") for every
// getter, in registration order (by number of dimensions, then digits).
template <class F>
void forEachEbdGetter(F &&f) {
    f(SlotC<0>{}, "ebd", "");
    f(SlotC<1>{}, "ebd0", "0");
    f(SlotC<2>{}, "ebd1", "1");
    f(SlotC<4>{}, "ebd2", "2");
    f(SlotC<8>{}, "ebd3", "3");
    f(SlotC<3>{}, "ebd01", "0,1");
    f(SlotC<5>{}, "ebd02", "0,2");
    f(SlotC<9>{}, "ebd03", "0,3");
    f(SlotC<6>{}, "ebd12", "1,2");
    f(SlotC<10>{}, "ebd13", "1,3");
    f(SlotC<12>{}, "ebd23", "2,3");
    f(SlotC<7>{}, "ebd012", "0,1,2");
    f(SlotC<11>{}, "ebd013", "0,1,3");
    f(SlotC<13>{}, "ebd023", "0,2,3");
    f(SlotC<14>{}, "ebd123", "1,2,3");
    f(SlotC<15>{}, "ebd0123", "0,1,2,3");
}
