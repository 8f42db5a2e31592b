/*
 * Handles the self-update commands through the shell's updater. Each command builds its own
 * updater from the options and runs a fresh check. `check_for_updates` turns the offer into an
 * UpdateInfo. `install_update` downloads and installs the offer, then asks the shell to restart.
 * Every failure becomes a CommandError whose kind names the step that failed and whose text is the
 * error's chain. `pub_date_text` formats an offer's release instant in its own offset.
 */
#include "commands/updates.hpp"

#include <chrono>

#include "logging.hpp"

namespace vorlix::commands {

namespace {

constexpr std::string_view kTarget = "vorlix_lib::commands::updates";

std::unexpected<CommandError> failure(std::string kind, const Error& error) {
    return std::unexpected(CommandError{std::move(kind), error.chain()});
}

}  // namespace

std::string pub_date_text(const OffsetInstant& date) {
    using namespace std::chrono;
    // Adding the offset gives the wall-clock time at that offset, and the date and time fields
    // below are read from that value.
    const sys_seconds local = date.instant.seconds + date.offset;
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> time(local - day);
    // A value of 500000000 ns pads to "500000000" and is trimmed to "5". A value of 0 stops at
    // "0", so the fraction is never empty.
    std::string fraction = fmt::format("{:09}", date.instant.nanos);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The sign is written on its own and the magnitude is split into hours and minutes: an offset
    // of -90 minutes gives "-01:30:00".
    const auto offset = abs(date.offset);
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), fraction, date.offset < minutes(0) ? '-' : '+',
                       offset.count() / 60, offset.count() % 60);
}

CommandResult check_for_updates(const shell::UpdaterOptions& options) {
    UpdateInfo info;
    // The current version is always filled in, while the other fields keep their defaults when
    // nothing newer is offered.
    info.current_version = options.current_version;
    auto updater = shell::Updater::create(options);
    if (!updater) return failure("UpdaterInit", updater.error());
    auto offered = updater->check();
    if (!offered) {
        log::warn(kTarget, "update check failed: {}", offered.error());
        return failure("UpdateCheck", offered.error());
    }
    // The check gives an optional offer, and an empty one means there is no newer version.
    if (const auto& update = *offered) {
        info.latest_version = update->version;
        info.update_available = true;
        info.notes = update->notes;
        if (update->pub_date) info.pub_date = pub_date_text(*update->pub_date);
    }
    return to_json(info);
}

CommandResult install_update(shell::App& app, const shell::UpdaterOptions& options) {
    auto updater = shell::Updater::create(options);
    if (!updater) return failure("UpdaterInit", updater.error());
    auto offered = updater->check();
    // A failed check is reported here as kind "Network", unlike the "UpdateCheck" kind used by
    // `check_for_updates`.
    if (!offered) return failure("Network", offered.error());
    if (!*offered) return std::string(kNullResult);
    if (auto installed = updater->download_and_install(**offered); !installed)
        return failure("Install", installed.error());
    log::info(kTarget, "installed version {}, restarting", (*offered)->version);
    // The shell ends the main loop and, after its clean-up, starts the new file in this
    // process's place; the answer may or may not reach the page before that.
    app.restart();
    return std::string(kNullResult);
}

void register_update_commands(Dispatcher& dispatcher, shell::App& app, shell::UpdaterOptions options) {
    // The options are captured by value, so each command keeps its own copy after registration
    // returns.
    dispatcher.add<>("check_for_updates", Runs::Task, {}, [options](const CommandContext&) -> CommandResult {
        return check_for_updates(options);
    });
    dispatcher.add<>("install_update", Runs::Task, {},
                     [&app, options](const CommandContext&) -> CommandResult { return install_update(app, options); });
}

}  // namespace vorlix::commands
