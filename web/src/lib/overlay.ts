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
