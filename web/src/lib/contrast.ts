// Contrast of colours as WCAG 2.2 computes it, for the page's own checks of its theme.

export interface Rgba {
	r: number;
	g: number;
	b: number;
	a: number;
}

/** A CSS colour in hex ("#abc", "#aabbcc", "#aabbccdd") or rgb()/rgba() form; null otherwise. */
export function parseColor(text: string): Rgba | null {
	const s = text.trim().toLowerCase();
	const hex = /^#([0-9a-f]{3,8})$/.exec(s);
	if (hex) {
		let h = hex[1];
		if (h.length === 3 || h.length === 4) h = [...h].map((c) => c + c).join('');
		if (h.length !== 6 && h.length !== 8) return null;
		const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
		return { r: n(0), g: n(2), b: n(4), a: h.length === 8 ? n(6) / 255 : 1 };
	}
	const fn = /^rgba?\(([^)]*)\)$/.exec(s);
	if (!fn) return null;
	const parts = fn[1].split(/[\s,/]+/).filter(Boolean);
	if (parts.length < 3 || parts.length > 4) return null;
	const nums = parts.map((p) => (p.endsWith('%') ? Number(p.slice(0, -1)) / 100 : Number(p)));
	if (nums.some((v) => !Number.isFinite(v))) return null;
	return { r: nums[0], g: nums[1], b: nums[2], a: nums.length === 4 ? nums[3] : 1 };
}

/** `top` laid over the opaque `bottom`. */
export function over(top: Rgba, bottom: Rgba): Rgba {
	const mix = (t: number, b: number) => t * top.a + b * (1 - top.a);
	return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a: 1 };
}

function channel(v: number): number {
	const c = v / 255;
	return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

export function luminance(c: Rgba): number {
	return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

/** The contrast ratio (1 to 21) of `fg` over the opaque `bg`. */
export function contrast(fg: Rgba, bg: Rgba): number {
	const a = luminance(over(fg, bg));
	const b = luminance(bg);
	return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

/** Text of at least 18.66 px in bold, or 24 px otherwise, is large: it needs 3:1 instead of 4.5:1. */
export function textMinimum(sizePx: number, weight: number): number {
	return sizePx >= 24 || (sizePx >= 18.66 && weight >= 700) ? 3 : 4.5;
}
