// The program's commands as the pages call them: one method per command, each a
// promise of the command's JSON result that rejects with its error record.
import { invoke, type CommandError } from './shell';

export type { CommandError };

/** A reminder's glow style as stored: `edges` is JSON text, `pulse` 0 or 1. */
export interface GlowStyle {
	id: number;
	edges: string;
	size_px: number;
	color: string;
	opacity: number;
	pulse: number;
	pulse_period_ms: number | null;
	completion_effect: string;
	fade_in_ms: number;
	fade_out_ms: number;
	name_position: string;
	name_color: string | null;
}

/** A listed reminder; `enabled` is 0 or 1. */
export interface ReminderWithStyle {
	id: number;
	name: string;
	cron_expr: string;
	timeout_seconds: number | null;
	glow_style_id: number;
	enabled: number;
	created_at: string;
	updated_at: string;
	glow_style: GlowStyle;
}

/** A style as the pages send it: edges as a list, pulse as a boolean. */
export interface NewGlowStyle {
	edges: string[];
	size_px: number;
	color: string;
	opacity: number;
	pulse: boolean;
	pulse_period_ms: number | null;
	completion_effect: string;
	fade_in_ms: number;
	fade_out_ms: number;
	name_position: string;
	name_color: string | null;
}

export interface NewReminder {
	name: string;
	cron_expr: string;
	timeout_seconds: number | null;
	glow_style: NewGlowStyle;
}

export interface UpdateReminder extends NewReminder {
	id: number;
	enabled: boolean;
}

export interface MonitorInfo {
	id: string;
	name: string;
	x: number;
	y: number;
	width: number;
	height: number;
	scale_factor: number;
	is_primary: boolean;
}

export interface UpdateInfo {
	current_version: string;
	latest_version: string | null;
	update_available: boolean;
	notes: string | null;
	pub_date: string | null;
}

export interface StatsSummary {
	total_completed: number;
	avg_time_to_dismiss_ms: number;
	today_completed: number;
}

export interface DailyStat {
	date: string;
	completed_count: number;
	total_time_to_dismiss_ms: number;
}

export const commands = {
	createReminder: (rec: NewReminder) => invoke<{ id: number }>('create_reminder', { new: rec }),
	listReminders: () => invoke<ReminderWithStyle[]>('list_reminders'),
	updateReminder: (update: UpdateReminder) => invoke<null>('update_reminder', { update }),
	toggleReminder: (id: number, enabled: boolean) => invoke<null>('toggle_reminder', { id, enabled }),
	deleteReminder: (id: number) => invoke<null>('delete_reminder', { id }),
	previewReminder: (id: number) => invoke<null>('preview_reminder', { id }),
	previewGlowStyle: (style: NewGlowStyle, name: string | null = null) =>
		invoke<null>('preview_glow_style', { style, name }),
	stopPreview: () => invoke<null>('stop_preview'),
	getSetting: <T = unknown>(key: string) => invoke<T | null>('get_setting', { key }),
	setSetting: (key: string, value: unknown) => invoke<null>('set_setting', { key, value }),
	getAllSettings: () => invoke<[string, unknown][]>('get_all_settings'),
	dismissCurrent: () => invoke<null>('dismiss_current'),
	undoLastDismiss: () => invoke<null>('undo_last_dismiss'),
	pauseDismissShortcut: () => invoke<null>('pause_dismiss_shortcut'),
	resumeDismissShortcut: () => invoke<null>('resume_dismiss_shortcut'),
	getStats: () => invoke<StatsSummary>('get_stats_summary'),
	getStatsHistory: (days: number) => invoke<DailyStat[]>('get_stats_history', { days }),
	getAutostart: () => invoke<boolean>('get_autostart'),
	setAutostart: (enabled: boolean) => invoke<null>('set_autostart', { enabled }),
	listMonitors: () => invoke<MonitorInfo[]>('list_monitors'),
	openUrl: (url: string) => invoke<null>('open_url', { url }),
	appVersion: () => invoke<string>('plugin:app|version'),
	checkForUpdates: () => invoke<UpdateInfo>('check_for_updates'),
	installUpdate: () => invoke<null>('install_update')
};

/** The text a failure shows: a command error's message, else the value as text. */
export function errorMessage(err: unknown): string {
	if (err && typeof err === 'object' && 'message' in err) {
		const { message } = err as { message: unknown };
		if (typeof message === 'string') return message;
	}
	return String(err);
}

/** Writes a failure the page does not show to the console, which the program logs. */
export function logFailure(what: string, err: unknown): void {
	console.warn(what, errorMessage(err));
}
