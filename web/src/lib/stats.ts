// The statistics section's figures.
import type { DailyStat } from './commands';

export interface DayCount {
	date: string;
	count: number;
}

function utcDate(t: Date): string {
	const pad = (n: number) => String(n).padStart(2, '0');
	return `${String(t.getUTCFullYear()).padStart(4, '0')}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

/** The `days` UTC dates ending with today's, oldest first; a date without a row counts 0. */
export function dailySeries(history: DailyStat[], now: Date, days = 14): DayCount[] {
	const counts = new Map(history.map((row) => [row.date, row.completed_count]));
	const out: DayCount[] = [];
	for (let back = days - 1; back >= 0; back--) {
		const date = utcDate(new Date(now.getTime() - back * 86_400_000));
		out.push({ date, count: counts.get(date) ?? 0 });
	}
	return out;
}

/** A bar's CSS height: its share of the largest count, never below 2 px. */
export function barHeight(count: number, series: DayCount[]): string {
	const max = Math.max(1, ...series.map((d) => d.count));
	return `max(2px, ${(count / max) * 100}%)`;
}

export function averageSeconds(ms: number): string {
	return `${(ms / 1000).toFixed(1)}s`;
}
