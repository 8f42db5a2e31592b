import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { contrast, over, parseColor, textMinimum, type Rgba } from './contrast';

const c = (text: string) => parseColor(text)!;

describe('contrast', () => {
	it.each([
		['#000', '#fff', 21],
		['#ffffff', '#ffffff', 1],
		['#777777', '#ffffff', 4.48],
		['rgb(59, 108, 234)', '#ffffff', 4.65],
		['#4f7ff5', '#ffffff', 3.69]
	])('%s on %s is %f:1', (fg, bg, ratio) => {
		expect(contrast(c(fg), c(bg))).toBeCloseTo(ratio, 2);
		expect(contrast(c(bg), c(fg))).toBeCloseTo(ratio, 2);
	});

	it('lays a translucent colour over its background first', () => {
		expect(over(c('rgba(0, 0, 0, 0.5)'), c('#ffffff'))).toEqual({ r: 127.5, g: 127.5, b: 127.5, a: 1 });
		expect(contrast(c('rgba(255, 255, 255, 0)'), c('#000'))).toBeCloseTo(1, 5);
		expect(c('#0000008c').a).toBeCloseTo(140 / 255, 5);
	});

	it.each(['', 'red', '#12', '#12345', 'rgb(1, 2)', 'rgb(a, b, c)', 'hsl(0 0% 0%)'])('refuses %j', (text) => {
		expect(parseColor(text)).toBeNull();
	});

	it.each([
		[14, 400, 4.5],
		[18.66, 700, 3],
		[18.66, 600, 4.5],
		[24, 400, 3]
	])('text of %f px at weight %i needs %f:1', (size, weight, need) => {
		expect(textMinimum(size, weight)).toBe(need);
	});
});

// The theme's own tokens, read from the style sheet: every pairing the page draws meets its
// minimum in both sets.
function tokens(block: 'light' | 'dark'): Record<string, Rgba> {
	const css = readFileSync(resolve(process.cwd(), 'src/lib/theme.css'), 'utf8');
	const body = (selector: string) => css.slice(css.indexOf(selector + ' {')).split('}')[0];
	const out: Record<string, Rgba> = {};
	for (const part of [body(':root'), block === 'dark' ? body(':root.dark') : '']) {
		for (const [, name, value] of part.matchAll(/--([\w-]+):\s*([^;]+);/g)) {
			const colour = parseColor(value);
			if (colour) out[name] = colour;
		}
	}
	return out;
}

describe.each(['light', 'dark'] as const)('the %s theme', (theme) => {
	const t = tokens(theme);
	const code = (bg: string) => over(t['surface-3'], t[bg]);
	it.each([
		// text, on, minimum
		['text', 'bg', 4.5],
		['text', 'surface-2', 4.5],
		['text-muted', 'bg', 4.5],
		['text-muted', 'surface', 4.5],
		['text-muted', 'surface-2', 4.5],
		['text-subtle', 'surface', 4.5],
		['text-subtle', 'surface-2', 4.5],
		['accent-text', 'accent', 4.5],
		['accent-text', 'accent-hover', 4.5],
		['danger', 'surface', 4.5],
		['border-control', 'surface', 3],
		['border-control', 'surface-2', 3],
		['accent', 'bg', 3],
		['accent', 'surface', 3],
		['accent', 'surface-2', 3]
	])('--%s on --%s reaches %f:1', (fg, bg, need) => {
		expect(contrast(t[fg], t[bg])).toBeGreaterThanOrEqual(need);
	});

	it('keeps muted text readable on a code span in a list row', () => {
		expect(contrast(t['text-muted'], code('surface-2'))).toBeGreaterThanOrEqual(4.5);
	});
});
