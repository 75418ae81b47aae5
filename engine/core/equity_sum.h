// The one sum behind every count of an account's equity: the cash plus, per open position in
// list order, its margin (qty x entry / leverage) and its unrealised profit at its price.
// Callers differ only in where the positions and their prices come from, so they agree to
// the last bit.
#pragma once

#include "engine/core/records.h"

namespace qm {

// cash plus the terms of the positions that each_position(add) hands to
// add(side, qty, entry, price), added in the order handed. At leverage 1 the margin's
// division, the slowest step of the loop, is left out: x / 1.0 is x exactly.
template <typename EachPosition>
double equity_sum(double cash, double lev, const EachPosition& each_position) {
  auto sum = [&](auto margin) {
    double e = cash;
    each_position([&](Side side, double qty, double entry, double price) {
      e += margin(qty, entry) + unrealized_profit(side, entry, price, qty);
    });
    return e;
  };
  return lev == 1.0 ? sum([](double qty, double entry) { return qty * entry; })
                    : sum([lev](double qty, double entry) { return qty * entry / lev; });
}

}  // namespace qm
