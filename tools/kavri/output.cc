// SPDX-License-Identifier: MIT
#include "output.h"

#include <iostream>

#include "errors.h"
#include "library.h"

namespace kavri::tool {
namespace {

// Renders results and failures as text or JSON, results going to standard output and failures to
// standard error. Done is Data behind the quiet check, and both JSON paths end in JsonText, so
// they share one treatment of bad UTF-8.
Json NameOrNull(const char* name) { return name != nullptr ? Json(name) : Json(nullptr); }

}  // namespace

Json StatusJson(int32_t status) {
  return {{"status", status}, {"name", NameOrNull(StatusName(status))}, {"text", StatusText(status)}};
}

std::string JsonText(const Json& document, bool one_line) {
  // An indent of -1 makes dump write everything on one line; the replace handler stops it from
  // throwing on invalid UTF-8.
  return document.dump(one_line ? -1 : 2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void Output::Data(const std::string& text, const Json& document) const {
  std::cout << (json_ ? JsonText(document) : text);
}

void Output::Done(const std::string& text, const Json& document) const {
  if (!quiet_) Data(text, document);
}

void ReportFailure(const Failure& failure, bool json) {
  if (!json) {
    if (!failure.message.empty()) std::cerr << failure.message << "\n";
    if (!failure.usage.empty()) std::cerr << "usage: " << failure.usage << "\n";
    return;
  }
  Json out;
  if (failure.library_status) {
    out = StatusJson(*failure.library_status);
  } else {
    const ExitMeaning* meaning = MeaningOf(failure.exit_status);
    out = {{"status", failure.exit_status},
           {"name", NameOrNull(meaning != nullptr ? meaning->name : nullptr)},
           {"text", meaning != nullptr ? meaning->text : ""}};
  }
  // These fields are added after the branches because each branch assigns the whole object. For a
  // library failure "status" is the library's number and "exit" is kavri's own.
  out["exit"] = failure.exit_status;
  out["message"] = failure.message;
  if (!failure.usage.empty()) out["usage"] = failure.usage;
  std::cerr << JsonText(out, true);
}

}  // namespace kavri::tool
