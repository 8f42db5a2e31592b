import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { initTheme, setTheme, theme } from './theme';

function preferDark(dark: boolean | undefined) {
	if (dark === undefined) {
		Reflect.deleteProperty(window, 'matchMedia');
		return;
	}
	Object.defineProperty(window, 'matchMedia', {
		configurable: true,
		value: (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)', media: query })
	});
}

beforeEach(() => {
	localStorage.clear();
	document.documentElement.classList.remove('dark');
});

afterEach(() => {
	preferDark(undefined);
	vi.restoreAllMocks();
});

describe('initTheme', () => {
	it.each([
		{ stored: 'dark', desktopDark: false, expected: 'dark' },
		{ stored: 'light', desktopDark: true, expected: 'light' },
		{ stored: null, desktopDark: true, expected: 'dark' },
		{ stored: null, desktopDark: false, expected: 'light' },
		{ stored: 'sepia', desktopDark: true, expected: 'dark' },
		{ stored: null, desktopDark: undefined, expected: 'light' }
	])('stored $stored, desktop dark $desktopDark → $expected', async ({ stored, desktopDark, expected }) => {
		// Start from the opposite so an initialisation that applies nothing fails.
		setTheme(expected === 'dark' ? 'light' : 'dark');
		localStorage.clear();
		if (stored !== null) localStorage.setItem('theme', stored);
		preferDark(desktopDark);

		await expect(initTheme()).resolves.toBe(expected);
		expect(document.documentElement.classList.contains('dark')).toBe(expected === 'dark');
		expect(get(theme)).toBe(expected);
	});

	it('falls back to the desktop preference when storage is unreadable', async () => {
		vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
			throw new DOMException('denied', 'SecurityError');
		});
		preferDark(true);
		await expect(initTheme()).resolves.toBe('dark');
	});
});

describe('setTheme', () => {
	it('applies and remembers the theme', () => {
		setTheme('dark');
		expect(document.documentElement.classList.contains('dark')).toBe(true);
		expect(get(theme)).toBe('dark');
		expect(localStorage.getItem('theme')).toBe('dark');
		setTheme('light');
		expect(document.documentElement.classList.contains('dark')).toBe(false);
		expect(localStorage.getItem('theme')).toBe('light');
	});

	it('still applies the theme when storage refuses the write', () => {
		vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new DOMException('full', 'QuotaExceededError');
		});
		setTheme('dark');
		expect(document.documentElement.classList.contains('dark')).toBe(true);
		expect(get(theme)).toBe('dark');
	});
});
