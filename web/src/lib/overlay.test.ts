import { describe, expect, it } from 'vitest';
import {
	SPARKS,
	edgeCenterSide,
	nameColor,
	parseOverlaySearch,
	ribbonRepeat,
	ribbonText,
	showName,
	type OverlayState
} from './overlay';

const DEFAULTS: OverlayState = {
	color: '#8AB4F8',
	size: 120,
	opacity: 0.6,
	pulse: false,
	pulseMs: 1800,
	edges: [],
	fadeInMs: 250,
	fadeOutMs: 250,
	effect: 'none',
	name: '',
	namePosition: 'off',
	nameColor: null
};

describe('parseOverlaySearch', () => {
	it('gives every default for an empty query', () => {
		expect(parseOverlaySearch('')).toEqual(DEFAULTS);
	});

	it('reads the query the window builder writes for the default style', () => {
		const search =
			'?color=%238AB4F8&size=120&opacity=0.600&edges=%5B%22top%22%5D&pulse=0&fade_in_ms=250&fade_out_ms=250&effect=none';
		expect(parseOverlaySearch(search)).toEqual({ ...DEFAULTS, edges: ['top'] });
	});

	it('reads a fully specified style', () => {
		const search =
			'color=rgb(1%2C2%2C3)&size=64&opacity=0.250&edges=%5B%22left%22%2C%22bottom%22%5D&pulse=1&pulse_ms=900' +
			'&fade_in_ms=0&fade_out_ms=1200&effect=sparkle&name=Stand+up%21&name_position=corner-br&name_color=%23fff';
		expect(parseOverlaySearch(search)).toEqual({
			color: 'rgb(1,2,3)',
			size: 64,
			opacity: 0.25,
			pulse: true,
			pulseMs: 900,
			edges: ['left', 'bottom'],
			fadeInMs: 0,
			fadeOutMs: 1200,
			effect: 'sparkle',
			name: 'Stand up!',
			namePosition: 'corner-br',
			nameColor: '#fff'
		});
	});

	it.each([
		// Form decoding: "+" is a space, percent escapes are UTF-8.
		['name=Tea+time%20%E2%98%95', { name: 'Tea time ☕' }],
		['name=a%2Bb', { name: 'a+b' }],
		['name=%F0%9F%8C%99', { name: '🌙' }],
		// Texts kept as given, empty included.
		['color=', { color: '' }],
		['color=not-a-colour', { color: 'not-a-colour' }],
		['name=', { name: '' }],
		// An empty name colour counts as absent.
		['name_color=', { nameColor: null }],
		['name_color=red', { nameColor: 'red' }],
		// Pulse only for exactly "1".
		['pulse=1', { pulse: true }],
		['pulse=0', { pulse: false }],
		['pulse=true', { pulse: false }],
		['pulse=01', { pulse: false }],
		['pulse=', { pulse: false }],
		// Numbers through the standard conversion.
		['size=0', { size: 0 }],
		['size=-3', { size: -3 }],
		['size=', { size: 0 }],
		['size=+12', { size: 12 }],
		['size=abc', { size: NaN }],
		['opacity=1.000', { opacity: 1 }],
		['opacity=0.125', { opacity: 0.125 }],
		['pulse_ms=2500', { pulseMs: 2500 }],
		['fade_in_ms=40&fade_out_ms=900', { fadeInMs: 40, fadeOutMs: 900 }],
		// Edges: JSON, malformed gives the top band, absent or empty none.
		['edges=', { edges: [] }],
		['edges=%5B%5D', { edges: [] }],
		['edges=top', { edges: ['top'] }],
		['edges=%5B%22left%22', { edges: ['top'] }],
		['edges=%5B%22right%22%2C%22top%22%2C%22right%22%5D', { edges: ['right', 'top', 'right'] }],
		['edges=%5B%22middle%22%5D', { edges: ['middle'] }],
		// JSON that is no list is treated like malformed text.
		['edges=%22left%22', { edges: ['top'] }],
		['edges=%7B%7D', { edges: ['top'] }],
		['edges=null', { edges: ['top'] }],
		// Effect and name position are matched exactly.
		['effect=flash', { effect: 'flash' }],
		['effect=ripple', { effect: 'ripple' }],
		['effect=slide', { effect: 'slide' }],
		['effect=dissolve', { effect: 'dissolve' }],
		['effect=sparkle', { effect: 'sparkle' }],
		['effect=none', { effect: 'none' }],
		['effect=Flash', { effect: 'none' }],
		['effect=explode', { effect: 'none' }],
		['effect=', { effect: 'none' }],
		['name_position=ribbon', { namePosition: 'ribbon' }],
		['name_position=corner-tl', { namePosition: 'corner-tl' }],
		['name_position=corner-tr', { namePosition: 'corner-tr' }],
		['name_position=corner-bl', { namePosition: 'corner-bl' }],
		['name_position=edge-center', { namePosition: 'edge-center' }],
		['name_position=corner', { namePosition: 'off' }],
		['name_position=Ribbon', { namePosition: 'off' }],
		['name_position=edge-centre', { namePosition: 'off' }]
	])('%s', (search, expected) => {
		expect(parseOverlaySearch(search)).toEqual({ ...DEFAULTS, ...expected });
	});
});

describe('name colour and visibility', () => {
	it.each([
		['name=x&name_position=corner-tl&color=red', 'red', true],
		['name=x&name_position=corner-tl&color=red&name_color=', 'red', true],
		['name=x&name_position=ribbon&color=red&name_color=%23000', '#000', true],
		['name=x&name_position=edge-center', '#8AB4F8', true],
		['name=x', '#8AB4F8', false],
		['name=x&name_position=off', '#8AB4F8', false],
		['name=x&name_position=sideways', '#8AB4F8', false],
		['name=&name_position=corner-tl', '#8AB4F8', false],
		['name_position=ribbon', '#8AB4F8', false]
	])('%s → colour %s, shown %s', (search, colour, shown) => {
		const state = parseOverlaySearch(search);
		expect(nameColor(state)).toBe(colour);
		expect(showName(state)).toBe(shown);
	});
});

describe('edgeCenterSide', () => {
	const LANDSCAPE = [1920, 1080] as const;
	const PORTRAIT = [1080, 1920] as const;
	const SQUARE = [900, 900] as const;

	it.each([
		[[], LANDSCAPE, 'top'],
		[[], PORTRAIT, 'top'],
		[['left', 'top'], LANDSCAPE, 'top'],
		[['left', 'top'], PORTRAIT, 'left'],
		[['left', 'top'], SQUARE, 'top'],
		[['right', 'bottom', 'left', 'top'], LANDSCAPE, 'bottom'],
		[['right', 'bottom', 'left', 'top'], PORTRAIT, 'right'],
		[['left'], LANDSCAPE, 'left'],
		[['right', 'left'], LANDSCAPE, 'right'],
		[['bottom'], PORTRAIT, 'bottom'],
		[['bottom', 'top'], PORTRAIT, 'bottom'],
		[['middle', 'right'], LANDSCAPE, 'right'],
		[['middle', 'corner'], LANDSCAPE, 'middle']
	] as const)('%j on %j → %s', (edges, [w, h], expected) => {
		expect(edgeCenterSide(edges, w, h)).toBe(expected);
	});
});

describe('ribbon', () => {
	it.each([
		// unit = name + "  •  " (5 code units); count = clamp(ceil(600 / unit), 8, 200)
		['a', 100],
		['abcde', 60],
		['abcdefg', 50],
		['x'.repeat(69), 9],
		['x'.repeat(70), 8],
		['x'.repeat(300), 8],
		// One astral character is two UTF-16 code units: 600 / 7 rounds up to 86.
		['🌙', 86],
		['é', 100],
		['☕☕', 86]
	])('%s repeats %i times', (name, count) => {
		expect(ribbonRepeat(name)).toBe(count);
		const unit = `${name}  \u2022  `;
		expect(ribbonText(name)).toBe(unit.repeat(count));
	});

	it('is empty for an empty name', () => {
		expect(ribbonText('')).toBe('');
	});
});

describe('sparks', () => {
	it('mirror the top-left group into every corner', () => {
		const [tl, tr, bl, br] = [0, 3, 6, 9].map((at) => SPARKS.slice(at, at + 3));
		const mirror = (flipX: boolean, flipY: boolean) =>
			tl.map((s) => ({ x: flipX ? 100 - s.x : s.x, y: flipY ? 100 - s.y : s.y, rotation: s.rotation, size: s.size }));
		const shape = (group: typeof tl) => group.map(({ x, y, rotation, size }) => ({ x, y, rotation, size }));
		expect(SPARKS).toHaveLength(12);
		expect(shape(tr)).toEqual(mirror(true, false));
		expect(shape(bl)).toEqual(mirror(false, true));
		expect(shape(br)).toEqual(mirror(true, true));
	});

	it('start 50 ms apart and the last one is over before the window closes', () => {
		expect(SPARKS.map((s) => s.delayMs)).toEqual(SPARKS.map((_, n) => n * 50));
		// The window of a sparkle closes 1700 ms after the dismissal; a spark runs 1 s.
		expect(Math.max(...SPARKS.map((s) => s.delayMs + 1000))).toBeLessThanOrEqual(1700);
	});
});
