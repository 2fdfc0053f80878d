// SPDX-License-Identifier: MIT
// One simulator for the whole test process, for GoogleTests that call the
// library in the process itself. The library looks for its driver once,
// when the process loads it, so the simulator starts first (at the first
// test that asks for it), and the library is loaded after it (dlopen) with
// KAVRIMOD_DEVICE_DIR naming it, once. Each test begins with the simulator
// reset to the state it started in (the control channel's reset: no devices
// or openings, no planted failures or delays, no card rules or models, an
// empty trace at its starting level, no record), so the tests of a binary
// run in one process as well as one by one.
//
//   class MyTest : public kavri::testing::SharedSimulatorTest {};
//   TEST_F(MyTest, ...) {
//     auto* open = KAVRI_LIBRARY_EXPORT(KavriOpenDevice);
//     simulator().Ctl({"fail", "open_device", "--status", "GENERAL_ERROR"});
//   }
//
// REQUIRES: the binary defines KAVRI_SIM_PATH and KAVRI_LIBRARY_PATH, links
// ${CMAKE_DL_LIBS} and not libkavrimod itself (that would attach to a
// driver before the simulator runs).
#ifndef KAVRIMOD_TESTS_SUPPORT_SHARED_SIMULATOR_H_
#define KAVRIMOD_TESTS_SUPPORT_SHARED_SIMULATOR_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "private_simulator.h"

namespace kavri::testing {

class SharedSimulatorTest : public ::testing::Test {
 public:
  // The process's simulator.
  static PrivateSimulator& simulator() { return *Shared().simulator; }

  // The export `name` of the library loaded for the simulator, nullptr when
  // it has none. KAVRI_LIBRARY_EXPORT gives it its type.
  template <typename Function>
  static Function* Export(const char* name) {
    void* library = Shared().library;
    return library == nullptr ? nullptr : reinterpret_cast<Function*>(dlsym(library, name));
  }

 protected:
  void SetUp() override {
    const State& state = Shared();
    ASSERT_TRUE(state.simulator->ok()) << "the process's simulator did not start";
    ASSERT_NE(state.library, nullptr) << "cannot load " << KAVRI_LIBRARY_PATH << ": " << state.error;
    const ChildResult reset = state.simulator->Ctl({"reset"});
    ASSERT_EQ(reset.status, 0) << reset;
  }

 private:
  struct State {
    std::unique_ptr<PrivateSimulator> simulator;
    void* library = nullptr;
    std::string error;
  };
  // Made at the first call, from a test's SetUp; the simulator stops when
  // the process exits.
  static State& Shared() {
    static State state = [] {
      State made;
      made.simulator = std::make_unique<PrivateSimulator>(KAVRI_SIM_PATH, std::vector<std::string>{});
      if (made.simulator->ok()) {
        setenv("KAVRIMOD_DEVICE_DIR", made.simulator->dir().c_str(), 1);
        made.library = dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (made.library == nullptr) made.error = dlerror();
      }
      return made;
    }();
    return state;
  }
};

}  // namespace kavri::testing

// The library's export `name` (KavriOpenDevice), typed as kavrimod.h declares it.
#define KAVRI_LIBRARY_EXPORT(name) ::kavri::testing::SharedSimulatorTest::Export<decltype(::name)>(#name)

#endif  // KAVRIMOD_TESTS_SUPPORT_SHARED_SIMULATOR_H_
