#pragma once
// One running copy per session: the first start owns a name on the session bus; a later
// start hands its arguments and working directory to it and ends before its own set-up.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace vorlix::shell {

class SingleInstance {
public:
    enum class Role {
        Primary,    // this copy owns the name and receives later starts
        Handed,     // another copy runs: the arguments went to it, this copy should end
        Unguarded,  // no session bus, or the running copy did not take the hand-over: the
                    // data-directory lock is the only guard left
    };
    using Activate = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // `on_activate` runs on the main context's thread when a later start hands over.
    static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                   Activate on_activate);
    ~SingleInstance();

    Role role() const { return role_; }
    // Why the guard is off (Unguarded only), for the log once logging runs.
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
