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
