import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { initTheme, setTheme, theme } from './theme';
import { deferred, fail, fakeBridge } from './testing.svelte';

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

const isDark = () => document.documentElement.classList.contains('dark');

beforeEach(() => {
	localStorage.clear();
	document.documentElement.classList.remove('dark');
});

afterEach(() => {
	preferDark(undefined);
	vi.restoreAllMocks();
	delete window.webkit;
});

describe('initTheme', () => {
	it.each([
		{ setting: 'dark', stored: 'light', desktopDark: false, expected: 'dark' },
		{ setting: 'light', stored: 'dark', desktopDark: true, expected: 'light' },
		{ setting: null, stored: 'dark', desktopDark: false, expected: 'dark' },
		{ setting: null, stored: 'light', desktopDark: true, expected: 'light' },
		{ setting: null, stored: null, desktopDark: true, expected: 'dark' },
		{ setting: 'sepia', stored: 'sepia', desktopDark: false, expected: 'light' },
		{ setting: null, stored: null, desktopDark: undefined, expected: 'light' },
		// A failing read keeps the preference and leaves local storage unread.
		{ setting: fail('database is locked'), stored: 'dark', desktopDark: false, expected: 'light' },
		{ setting: fail('database is locked'), stored: 'light', desktopDark: true, expected: 'dark' },
		{ setting: 'no bridge', stored: 'light', desktopDark: true, expected: 'dark' }
	])('setting $setting, stored $stored, desktop dark $desktopDark → $expected', async ({ setting, stored, desktopDark, expected }) => {
		// Start from the opposite so an initialisation that applies nothing fails.
		setTheme(expected === 'dark' ? 'light' : 'dark');
		localStorage.clear();
		if (stored !== null) localStorage.setItem('theme', stored);
		preferDark(desktopDark);
		const bridge = setting === 'no bridge' ? undefined : fakeBridge({ get_setting: setting });

		await expect(initTheme()).resolves.toBe(expected);
		expect(isDark()).toBe(expected === 'dark');
		expect(get(theme)).toBe(expected);
		if (bridge) expect(bridge.calls).toEqual([{ cmd: 'get_setting', args: { key: 'theme' } }]);
	});

	it('falls back to the preference when local storage is unreadable', async () => {
		fakeBridge({ get_setting: null });
		vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
			throw new DOMException('denied', 'SecurityError');
		});
		preferDark(true);
		await expect(initTheme()).resolves.toBe('dark');
	});

	it('lets a choice made while the setting is read stand', async () => {
		const reply = deferred();
		fakeBridge({ get_setting: reply.promise });
		const started = initTheme();
		setTheme('dark');
		reply.resolve('light');
		await expect(started).resolves.toBe('dark');
		expect(isDark()).toBe(true);
	});
});

describe('setTheme', () => {
	it('applies the theme and writes it to local storage and the settings', () => {
		const bridge = fakeBridge();
		setTheme('dark');
		expect([isDark(), get(theme), localStorage.getItem('theme')]).toEqual([true, 'dark', 'dark']);
		setTheme('light');
		expect([isDark(), get(theme), localStorage.getItem('theme')]).toEqual([false, 'light', 'light']);
		expect(bridge.calls).toEqual([
			{ cmd: 'set_setting', args: { key: 'theme', value: 'dark' } },
			{ cmd: 'set_setting', args: { key: 'theme', value: 'light' } }
		]);
	});

	it('still applies the theme when both writes fail', async () => {
		fakeBridge({ set_setting: fail('read-only database') });
		vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new DOMException('full', 'QuotaExceededError');
		});
		setTheme('dark');
		await new Promise((r) => setTimeout(r));
		expect([isDark(), get(theme)]).toEqual([true, 'dark']);
	});
});
