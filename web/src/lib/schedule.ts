// The schedule editor's three ways of writing a five-field cron expression.

export type ScheduleMode = 'every' | 'daily' | 'advanced';

const EVERY = /^\*\/\d+ \* \* \* \*$/;
const DAILY = /^\d+ \d+ \* \* \*$/;

/** What each mode edits; a number field left empty is null. */
export interface ScheduleFields {
	interval: number | null;
	hour: number | null;
	minute: number | null;
	text: string;
}

export function detectMode(expr: string): ScheduleMode {
	if (EVERY.test(expr)) return 'every';
	if (DAILY.test(expr)) return 'daily';
	return 'advanced';
}

/** The fields an expression opens with; modes it is not written in get their defaults. */
export function initialFields(expr: string): ScheduleFields {
	const mode = detectMode(expr);
	const [minute, hour] = expr.split(' ');
	return {
		interval: mode === 'every' ? Number(minute.slice(2)) : 15,
		hour: mode === 'daily' ? Number(hour) : 10,
		minute: mode === 'daily' ? Number(minute) : 0,
		text: expr
	};
}

function field(value: number | null): string {
	return value === null || Number.isNaN(value) ? '' : String(value);
}

export function buildExpression(mode: ScheduleMode, f: ScheduleFields): string {
	switch (mode) {
		case 'every': {
			const n = f.interval === null || Number.isNaN(f.interval) ? 1 : Math.max(1, f.interval);
			return `*/${n} * * * *`;
		}
		case 'daily':
			return `${field(f.minute)} ${field(f.hour)} * * *`;
		case 'advanced':
			return f.text;
	}
}

const two = (n: number) => String(n).padStart(2, '0');

/** A minute field shown with two digits ("0" as "00"), empty when the field is empty. */
export function twoDigits(value: number | null): string {
	return value === null || Number.isNaN(value) ? '' : two(value);
}

/**
 * The core runs every schedule in UTC. For a daily time, "07:30 UTC · 08:30 local": the
 * local time that UTC time is on the day of `now` (so summer time is taken into account);
 * null when hour or minute is not a time of day.
 */
export function dailyTimeText(hour: number | null, minute: number | null, now: Date): string | null {
	const valid = (v: number | null, max: number): v is number => v !== null && Number.isInteger(v) && v >= 0 && v <= max;
	if (!valid(hour, 23) || !valid(minute, 59)) return null;
	const at = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), hour, minute));
	return `${two(hour)}:${two(minute)} UTC · ${two(at.getHours())}:${two(at.getMinutes())} local`;
}

/**
 * The note beside a stored expression in the list: the daily time in UTC and local time, or
 * "UTC" for an expression written by hand; null for an interval, which no time zone changes.
 */
export function scheduleNote(expr: string, now: Date): string | null {
	const mode = detectMode(expr);
	if (mode === 'every') return null;
	const f = initialFields(expr);
	return (mode === 'daily' && dailyTimeText(f.hour, f.minute, now)) || 'UTC';
}
