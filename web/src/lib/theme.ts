import { get, writable, type Readable } from 'svelte/store';
import { commands } from './commands';

export type Theme = 'light' | 'dark';

// The same key names the setting and the local-storage copy.
const STORAGE_KEY = 'theme';
const current = writable<Theme>('light');
let choices = 0;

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
 * Picks the starting theme and applies it: the desktop's preference, overridden by the
 * core's stored setting, or failing that by the copy in local storage. When the setting
 * cannot be read at all, the preference stands and local storage is not consulted.
 */
export async function initTheme(): Promise<Theme> {
	const started = choices;
	let value = desktopPreference();
	try {
		const stored = await commands.getSetting('theme');
		if (isTheme(stored)) value = stored;
		else value = readStored() ?? value;
	} catch {
		// The preference stays.
	}
	// A choice made while the setting was being read wins over it.
	if (started !== choices) return get(current);
	applyTheme(value);
	return value;
}

/** Applies a theme and remembers it in local storage and the settings; failing writes are ignored. */
export function setTheme(value: Theme): void {
	choices++;
	applyTheme(value);
	try {
		window.localStorage.setItem(STORAGE_KEY, value);
	} catch {
		// Not fatal: the theme is applied for this session anyway.
	}
	commands.setSetting(STORAGE_KEY, value).catch(() => {});
}
