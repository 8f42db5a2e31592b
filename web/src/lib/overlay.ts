/** The overlay's query parameters as written by the window builder, unparsed; null when absent. */
export interface OverlayQuery {
	color: string | null;
	size: string | null;
	opacity: string | null;
	pulse: string | null;
	pulse_ms: string | null;
	edges: string | null;
	fade_in_ms: string | null;
	fade_out_ms: string | null;
	effect: string | null;
	name: string | null;
	name_position: string | null;
	name_color: string | null;
}

const KEYS = [
	'color',
	'size',
	'opacity',
	'pulse',
	'pulse_ms',
	'edges',
	'fade_in_ms',
	'fade_out_ms',
	'effect',
	'name',
	'name_position',
	'name_color'
] as const satisfies readonly (keyof OverlayQuery)[];

/** Reads the query string with the standard form decoding. */
export function readOverlayQuery(search: string): OverlayQuery {
	const params = new URLSearchParams(search);
	const query = {} as OverlayQuery;
	for (const key of KEYS) query[key] = params.get(key);
	return query;
}

export const EFFECTS = ['none', 'flash', 'ripple', 'slide', 'dissolve', 'sparkle'] as const;
export type Effect = (typeof EFFECTS)[number];

export const NAME_POSITIONS = [
	'off',
	'ribbon',
	'corner-tl',
	'corner-tr',
	'corner-bl',
	'corner-br',
	'edge-center'
] as const;
export type NamePosition = (typeof NAME_POSITIONS)[number];

/** The four edges a band or a ribbon can sit on. */
export const SIDES = ['top', 'bottom', 'left', 'right'] as const;
export type Side = (typeof SIDES)[number];

/** Everything the page draws from, fixed once the query has been read. */
export interface OverlayState {
	color: string;
	/** Band thickness in CSS pixels. */
	size: number;
	opacity: number;
	pulse: boolean;
	/** Pulse period in ms. */
	pulseMs: number;
	/** Edge names in the order given; unknown names are kept (their band draws nothing). */
	edges: string[];
	fadeInMs: number;
	fadeOutMs: number;
	effect: Effect;
	name: string;
	namePosition: NamePosition;
	/** null when absent or empty. */
	nameColor: string | null;
}

// The builder always writes plain numbers; anything else goes through the
// ordinary conversion as well (so "" is 0 and "abc" is NaN) rather than being
// second-guessed here.
function num(text: string | null, fallback: number): number {
	return text === null ? fallback : Number(text);
}

function oneOf<T extends string>(text: string | null, allowed: readonly T[], fallback: T): T {
	return allowed.includes(text as T) ? (text as T) : fallback;
}

function parseEdges(text: string | null): string[] {
	if (text === null || text === '') return [];
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		return ['top'];
	}
	// JSON that is not a list is as unusable as malformed text.
	if (!Array.isArray(value)) return ['top'];
	return value.map((entry) => String(entry));
}

/** Turns the raw query into the page state, applying every default. */
export function overlayState(query: OverlayQuery): OverlayState {
	return {
		color: query.color ?? '#8AB4F8',
		size: num(query.size, 120),
		opacity: num(query.opacity, 0.6),
		pulse: query.pulse === '1',
		pulseMs: num(query.pulse_ms, 1800),
		edges: parseEdges(query.edges),
		fadeInMs: num(query.fade_in_ms, 250),
		fadeOutMs: num(query.fade_out_ms, 250),
		effect: oneOf(query.effect, EFFECTS, 'none'),
		name: query.name ?? '',
		namePosition: oneOf(query.name_position, NAME_POSITIONS, 'off'),
		nameColor: query.name_color ? query.name_color : null
	};
}

/** Reads the page state straight from a query string such as location.search. */
export function parseOverlaySearch(search: string): OverlayState {
	return overlayState(readOverlayQuery(search));
}

/**
 * Sets each property through the CSSOM, one at a time, never as style text: a value that is
 * not valid for its property is dropped alone and cannot add declarations of its own.
 */
export function cssProperties(node: HTMLElement, properties: Record<string, string>) {
	for (const [name, value] of Object.entries(properties)) node.style.setProperty(name, value);
}

export function nameColor(state: OverlayState): string {
	return state.nameColor ?? state.color;
}

export function showName(state: OverlayState): boolean {
	return state.namePosition !== 'off' && state.name !== '';
}

/**
 * The side along which an "edge-center" name sits: a horizontal edge on a
 * landscape (or square) window, a vertical one on a portrait window, whichever
 * kind is glowing when only one is.
 */
export function edgeCenterSide(edges: readonly string[], innerWidth: number, innerHeight: number): string {
	if (edges.length === 0) return 'top';
	const horizontal = edges.find((e) => e === 'top' || e === 'bottom');
	const vertical = edges.find((e) => e === 'left' || e === 'right');
	if (horizontal && vertical) return innerWidth >= innerHeight ? horizontal : vertical;
	return horizontal ?? vertical ?? edges[0];
}

export const RIBBON_SEPARATOR = '  \u2022  ';

/** How often the ribbon repeats its unit: enough to fill roughly 600 code units, within 8..200. */
export function ribbonRepeat(name: string): number {
	// String length counts UTF-16 code units, which is what the count is based on.
	const unit = name.length + RIBBON_SEPARATOR.length;
	return Math.min(200, Math.max(8, Math.ceil(600 / unit)));
}

export function ribbonText(name: string): string {
	if (name === '') return '';
	return (name + RIBBON_SEPARATOR).repeat(ribbonRepeat(name));
}

export interface Spark {
	/** Centre as a share of the window width, in percent. */
	x: number;
	/** Centre as a share of the window height, in percent. */
	y: number;
	/** Starting rotation in degrees. */
	rotation: number;
	/** Side of the square in CSS pixels. */
	size: number;
	/** Start after the dismissal begins, in ms. */
	delayMs: number;
}

// Three sparks per corner, largest nearest the corner.
const CORNER_SPARKS: readonly (readonly [number, number, number, number])[] = [
	[6, 6, 0, 56],
	[16, 12, 30, 36],
	[11, 20, 60, 28],
	[94, 6, 0, 56],
	[84, 12, 30, 36],
	[89, 20, 60, 28],
	[6, 94, 0, 56],
	[16, 88, 30, 36],
	[11, 80, 60, 28],
	[94, 94, 0, 56],
	[84, 88, 30, 36],
	[89, 80, 60, 28]
];

export const SPARK_STAGGER_MS = 50;

export const SPARKS: readonly Spark[] = CORNER_SPARKS.map(([x, y, rotation, size], n) => ({
	x,
	y,
	rotation,
	size,
	delayMs: n * SPARK_STAGGER_MS
}));
