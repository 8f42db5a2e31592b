#pragma once
// One running copy per session, through GApplication's own uniqueness on the session bus:
// the first start owns the application's name; a later start activates it and ends before
// its own set-up. The same connection tells when the session bus goes away.

#include <functional>
#include <memory>
#include <string>

#include "error.hpp"

namespace vorlix::shell {

class SingleInstance {
public:
    enum class Role {
        Primary,    // this copy owns the name and receives later starts
        Handed,     // another copy runs: it was activated, this copy should end
        Unguarded,  // no session bus: the data-directory lock is the only guard left
        Unanswered, // a copy owns the name but the hand-over to it failed or found no answer
                    // in time (a stopped or hung copy, or one quitting): the lock decides
    };

    // `on_activate` runs on the main context's thread when a later start hands over;
    // `on_bus_lost` there once the session bus has gone away, for a copy that goes on with its
    // connection (Primary, and Unanswered when the lock lets it run).
    static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, std::function<void()> on_activate,
                                                   std::function<void()> on_bus_lost);
    // Gives the name back at once, so that a start while this copy is ending takes over
    // instead of handing over to it.
    ~SingleInstance();

    Role role() const { return role_; }
    // Why the guard is off (Unguarded and Unanswered), for the log once logging runs.
    // A failed hand-over is also said on standard error at once.
    const std::string& problem() const { return problem_; }

    struct Bus;

private:
    SingleInstance() = default;
    Role role_ = Role::Unguarded;
    std::string problem_;
    std::unique_ptr<Bus> bus_;
};

}  // namespace vorlix::shell
