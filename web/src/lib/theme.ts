import { writable, type Readable } from 'svelte/store';

export type Theme = 'light' | 'dark';

const STORAGE_KEY = 'theme';
const current = writable<Theme>('light');

/** The applied colour theme; "light" until `initTheme` has run. */
export const theme: Readable<Theme> = { subscribe: current.subscribe };

function isTheme(value: unknown): value is Theme {
	return value === 'light' || value === 'dark';
}

function desktopPreference(): Theme {
	// matchMedia is missing in some embedders; treat that as no preference.
	if (typeof window.matchMedia !== 'function') return 'light';
	return window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

function readStored(): Theme | null {
	try {
		const value = window.localStorage.getItem(STORAGE_KEY);
		return isTheme(value) ? value : null;
	} catch {
		// Storage can be disabled for the web view; the preference still applies.
		return null;
	}
}

function applyTheme(value: Theme): void {
	// The dark colour set applies while the root element carries the class "dark".
	document.documentElement.classList.toggle('dark', value === 'dark');
	current.set(value);
}

/**
 * Picks the starting theme (a stored choice, else the desktop's preference)
 * and applies it. Asynchronous because the choice will also be read from the
 * core's settings.
 */
export async function initTheme(): Promise<Theme> {
	const value = readStored() ?? desktopPreference();
	applyTheme(value);
	return value;
}

/** Applies a theme and remembers it; a failing storage write is ignored. */
export function setTheme(value: Theme): void {
	applyTheme(value);
	try {
		window.localStorage.setItem(STORAGE_KEY, value);
	} catch {
		// Not fatal: the theme is applied for this session anyway.
	}
}
