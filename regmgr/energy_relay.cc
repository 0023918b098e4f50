/*
 * Caches what the resource manager answers about energy, so that startds can be served from
 * memory. A request sets the preparing flag, a usable answer clears it and stores the result, and
 * forStartd reads from that store.
 */
#include "regmgr/energy_relay.h"

#include "lib/sdo/element.h"

void EnergyRelay::fetchQueued() {
  std::lock_guard<std::mutex> hold(lock_);
  prepare_energy_data_ = true;
}

// Owns the coefficients on each path: they are stored or discarded. A has_data of 1 without an
// object matches no branch, so the earlier data stays and preparing remains set.
void EnergyRelay::answer(int has_data, int s3_state, Element* coefficients) {
  std::lock_guard<std::mutex> hold(lock_);
  s3_enabled_ = s3_state;
  if (has_data == 1 && coefficients != nullptr) {
    coefficients_.reset(coefficients, [](Element* e) { Element::discard(e); });
    has_data_ = 1;
    prepare_energy_data_ = false;
  } else if (has_data == 0) {
    if (coefficients != nullptr) Element::discard(coefficients);
    has_data_ = 0;
    prepare_energy_data_ = false;
  } else if (coefficients != nullptr) {
    Element::discard(coefficients);
  }
}

int EnergyRelay::forStartd(std::shared_ptr<Element>* coefficients) {
  std::lock_guard<std::mutex> hold(lock_);
  if (has_data_ == 1) {
    if (!coefficients_) return -1;
    *coefficients = coefficients_;
    return 1;
  }
  return has_data_ == 0 ? 0 : -1;
}

int EnergyRelay::s3Enabled() {
  std::lock_guard<std::mutex> hold(lock_);
  return s3_enabled_;
}

void EnergyRelay::powerStates(const std::map<std::string, int>& states) {
  std::lock_guard<std::mutex> hold(lock_);
  // Merges into the map: a node absent from this report keeps its earlier state.
  for (const auto& s : states) node_pstate_[s.first] = s.second;
}

int EnergyRelay::powerState(const std::string& node) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = node_pstate_.find(node);
  return it == node_pstate_.end() ? 0 : it->second;
}

bool EnergyRelay::preparing() {
  std::lock_guard<std::mutex> hold(lock_);
  return prepare_energy_data_;
}
