import { describe, expect, it } from 'vitest';
import { FIRST_SCREEN, WHOLE_LIST, measureStride, rowsToBuild, skippedHeight, withSkips } from './list-window';

const span = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const view = (listTop: number, stride = 50, viewHeight = 600) => ({ listTop, viewHeight, stride });

describe('rowsToBuild', () => {
	it.each([
		{ what: 'an empty list', total: 0, v: view(0), focused: null, rows: [] },
		{ what: 'a short list, whole', total: WHOLE_LIST, v: view(-900), focused: null, rows: span(0, WHOLE_LIST - 1) },
		{ what: 'unmeasured: a first screen and the last row', total: 1000, v: view(0, 0), focused: null, rows: [...span(0, FIRST_SCREEN - 1), 999] },
		{ what: 'at the top: the view and 8 more', total: 1000, v: view(0), focused: null, rows: [...span(0, 19), 999] },
		{ what: 'the list starting lower in the view', total: 1000, v: view(300), focused: null, rows: [...span(0, 13), 999] },
		{ what: 'scrolled to row 500', total: 1000, v: view(-25_000), focused: null, rows: [0, ...span(492, 519), 999] },
		{ what: 'scrolled between rows', total: 1000, v: view(-25_025), focused: null, rows: [0, ...span(492, 520), 999] },
		{ what: 'at the end', total: 1000, v: view(-49_500), focused: null, rows: [0, ...span(982, 999)] },
		{ what: 'the list below the view', total: 1000, v: view(2000), focused: null, rows: [0, 999] },
		{ what: 'the list above the view', total: 1000, v: view(-60_000), focused: null, rows: [0, 999] },
		{ what: 'a focused row far away, with its neighbours', total: 1000, v: view(-25_000), focused: 700, rows: [0, ...span(492, 519), 699, 700, 701, 999] },
		{ what: 'the first row focused', total: 1000, v: view(2000), focused: 0, rows: [0, 1, 999] },
		{ what: 'the last row focused', total: 1000, v: view(2000), focused: 999, rows: [0, 998, 999] },
		{ what: 'a focused row inside the view', total: 1000, v: view(0), focused: 10, rows: [...span(0, 19), 999] },
		{ what: 'a focused index that is gone', total: 100, v: view(2000), focused: 140, rows: [0, 99] }
	])('$what', ({ total, v, focused, rows }) => {
		expect(rowsToBuild(total, v, focused)).toEqual(rows);
	});

	it('keeps every row in view built wherever the list is scrolled', () => {
		const stride = 47.5;
		for (let top = 400; top > -48_000; top -= 137) {
			const built = new Set(rowsToBuild(1000, view(top, stride)));
			for (let i = 0; i < 1000; i++) {
				const rowTop = top + i * stride;
				if (rowTop + stride > 0 && rowTop < 600) expect(built.has(i), `row ${i} at list top ${top}`).toBe(true);
			}
		}
	});
});

describe('withSkips and skippedHeight', () => {
	it('gives each built row the rows left out before it', () => {
		expect(withSkips([0, 5, 6, 7, 999])).toEqual([
			{ index: 0, skipped: 0 },
			{ index: 5, skipped: 4 },
			{ index: 6, skipped: 0 },
			{ index: 7, skipped: 0 },
			{ index: 999, skipped: 991 }
		]);
		expect(withSkips([])).toEqual([]);
	});

	it('keeps the list as tall as with every row built', () => {
		const stride = 52;
		for (const top of [0, -13_000, -51_000, 3000]) {
			for (const focused of [null, 0, 321, 999]) {
				const built = withSkips(rowsToBuild(1000, view(top, stride), focused));
				const height = built.reduce((sum, b) => sum + stride + skippedHeight(b.skipped, stride), 0);
				expect(height).toBe(1000 * stride);
			}
		}
	});
});

describe('measureStride', () => {
	it.each([
		{ tops: [], stride: 0 },
		{ tops: [{ index: 0, top: 10 }], stride: 0 },
		{ tops: [{ index: 0, top: 10 }, { index: 9, top: 900 }], stride: 0 },
		{ tops: [{ index: 0, top: 10 }, { index: 1, top: 60 }, { index: 2, top: 110 }], stride: 50 },
		// Only neighbours count: the jump over left-out rows is no step.
		{ tops: [{ index: 0, top: 0 }, { index: 40, top: 2000 }, { index: 41, top: 2051 }, { index: 42, top: 2100 }], stride: 50 }
	])('$stride from $tops.length tops', ({ tops, stride }) => {
		expect(measureStride(tops)).toBe(stride);
	});
});
