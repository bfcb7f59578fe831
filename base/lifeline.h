#pragma once

#include <memory>
#include <utility>

namespace base {

// Whether the object a coroutine works for is still there when an await resumes it. The object owns
// a Lifeline; the coroutine takes a Witness before its first await and asks it after every one.
// Ending the lifeline early (a dispose, a run that is no longer the current one) reads the same as
// destruction, so one check covers both.
class Lifeline {
public:
    class Witness {
    public:
        Witness() = default;
        explicit operator bool() const { return flag_ && *flag_; }

    private:
        friend class Lifeline;
        explicit Witness(std::shared_ptr<const bool> flag) : flag_(std::move(flag)) {}
        std::shared_ptr<const bool> flag_;
    };

    Lifeline() = default;
    Lifeline(const Lifeline&) = delete;
    Lifeline& operator=(const Lifeline&) = delete;
    ~Lifeline() { end(); }

    Witness witness() const { return Witness(flag_); }
    void end() { *flag_ = false; }
    bool ended() const { return !*flag_; }

private:
    std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
};

} // namespace base
