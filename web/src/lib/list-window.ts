// Which rows of a long list are built. Drawing a thousand rows in software takes most of a
// second, so beyond a screen's worth only the rows in view are built, plus three that keep
// the keyboard right: the first and the last (Tab into the list from above and Shift+Tab
// from below reach them) and the neighbours of the focused row (Tab and Shift+Tab step to
// them, and the focused one stays even when scrolled away, so focus is never dropped).

/** Lists this long are built whole. */
export const WHOLE_LIST = 60;
/** Rows built beyond each edge of the view, so a quick scroll shows no blank. */
export const OVERSCAN = 8;
/** Rows built before a row could be measured: more than a tall window shows. */
export const FIRST_SCREEN = 24;

export interface Viewport {
	/** The list's top edge relative to the top of the view, in px (negative once scrolled past). */
	listTop: number;
	/** The view's height in px. */
	viewHeight: number;
	/** From one row's top to the next one's, in px; 0 while not yet measured. */
	stride: number;
}

/** The row indices to build, ascending and without repeats. */
export function rowsToBuild(total: number, view: Viewport, focused: number | null = null, overscan = OVERSCAN): number[] {
	if (total <= 0) return [];
	if (total <= WHOLE_LIST) return range(0, total - 1);
	// Unmeasured: a first screen's worth; the rest follows once a row has been measured.
	if (!(view.stride > 0)) return withExtras(range(0, FIRST_SCREEN - 1), total, focused);
	const first = Math.floor(-view.listTop / view.stride) - overscan;
	const last = Math.ceil((view.viewHeight - view.listTop) / view.stride) - 1 + overscan;
	return withExtras(range(Math.max(0, first), Math.min(total - 1, last)), total, focused);
}

function range(from: number, to: number): number[] {
	const out: number[] = [];
	for (let i = from; i <= to; i++) out.push(i);
	return out;
}

function withExtras(rows: number[], total: number, focused: number | null): number[] {
	const set = new Set(rows);
	set.add(0);
	set.add(total - 1);
	if (focused !== null && focused >= 0 && focused < total) {
		for (const i of [focused - 1, focused, focused + 1]) if (i >= 0 && i < total) set.add(i);
	}
	return [...set].sort((a, b) => a - b);
}

export interface BuiltRow {
	index: number;
	/** Rows left out just before this one; their height is kept as this row's top margin. */
	skipped: number;
}

/** The built rows with the number of rows left out before each. */
export function withSkips(rows: number[]): BuiltRow[] {
	return rows.map((index, i) => ({ index, skipped: i === 0 ? index : index - rows[i - 1] - 1 }));
}

/**
 * The top margin that stands for `skipped` rows left out: in a column with `gap` between
 * items, each missing row takes its height and one gap, which is one stride.
 */
export function skippedHeight(skipped: number, stride: number): number {
	return skipped * stride;
}

/**
 * The stride from the tops of built rows, given in order with their indices: the mean step
 * between built neighbours. 0 when no two neighbours are built.
 */
export function measureStride(tops: { index: number; top: number }[]): number {
	let sum = 0;
	let steps = 0;
	for (let i = 1; i < tops.length; i++) {
		if (tops[i].index !== tops[i - 1].index + 1) continue;
		sum += tops[i].top - tops[i - 1].top;
		steps++;
	}
	return steps === 0 ? 0 : sum / steps;
}
