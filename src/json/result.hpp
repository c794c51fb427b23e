#pragma once
// Errors as values for the reader: a decoded value or the reader's description of what is wrong.

#include <string>

#include "result/result.hpp"

namespace tarnwick::json {

/// What the reader found wrong, as one line of text meant to be shown inside a larger message.
struct Error {
  std::string message;
};

/// The success of a step that produces no value.
struct Ok {};

/// A value of type T, or the Error that prevented it.
template <class T>
using Result = result::Result<T, Error>;

/// The outcome of a step that produces no value.
using Status = Result<Ok>;

}  // namespace tarnwick::json
