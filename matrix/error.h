#pragma once

#include <stdexcept>

namespace matrix {

// Base of every failure this library raises for its callers. The message is English and meant for
// logs; whoever shows a failure to people words it from the subclass and what it carries.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace matrix
