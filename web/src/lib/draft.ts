// The reminder editor's working copy, in the form the core takes it back.
import type { NewGlowStyle, NewReminder, ReminderWithStyle } from './commands';

export const DEFAULT_CRON = '*/15 * * * *';

export function newDraft(): NewReminder {
	return {
		name: '',
		cron_expr: DEFAULT_CRON,
		timeout_seconds: null,
		glow_style: {
			edges: ['top'],
			size_px: 120,
			color: '#8AB4F8',
			opacity: 0.6,
			pulse: false,
			pulse_period_ms: null,
			completion_effect: 'none',
			fade_in_ms: 250,
			fade_out_ms: 250,
			name_position: 'off',
			name_color: null
		}
	};
}

// The stored edges are JSON text; anything that is not a list of names gives no edges.
function parseEdges(text: string): string[] {
	try {
		const value: unknown = JSON.parse(text);
		return Array.isArray(value) ? value.filter((e): e is string => typeof e === 'string') : [];
	} catch {
		return [];
	}
}

export function draftFrom(r: ReminderWithStyle): NewReminder {
	const g = r.glow_style;
	const style: NewGlowStyle = {
		edges: parseEdges(g.edges),
		size_px: g.size_px,
		color: g.color,
		opacity: g.opacity,
		pulse: g.pulse === 1,
		pulse_period_ms: g.pulse_period_ms,
		completion_effect: g.completion_effect || 'none',
		fade_in_ms: g.fade_in_ms,
		fade_out_ms: g.fade_out_ms,
		name_position: g.name_position || 'off',
		name_color: g.name_color
	};
	return { name: r.name, cron_expr: r.cron_expr, timeout_seconds: r.timeout_seconds, glow_style: style };
}
