import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, getRoles, queryAllByRole, render, screen } from '@testing-library/svelte';
import { Failure, emitEvent, fail, fakeBridge } from '$lib/testing.svelte';
import type { ReminderWithStyle } from '$lib/commands';
import { FEEDBACK_URL } from '$lib/links';
import { reminders } from '$lib/stores';
import SettingsPage from './SettingsPage.svelte';

const style = (over: Partial<ReminderWithStyle['glow_style']> = {}) => ({
	id: 1,
	edges: '["top"]',
	size_px: 120,
	color: '#8AB4F8',
	opacity: 0.6,
	pulse: 0,
	pulse_period_ms: null,
	completion_effect: 'none',
	fade_in_ms: 250,
	fade_out_ms: 250,
	name_position: 'off',
	name_color: null,
	...over
});

const reminder = (id: number, name: string, over: Partial<ReminderWithStyle> = {}): ReminderWithStyle => ({
	id,
	name,
	cron_expr: '*/15 * * * *',
	timeout_seconds: null,
	glow_style_id: id + 100,
	enabled: 1,
	created_at: '2026-01-01T10:00:00+00:00',
	updated_at: '2026-01-01T10:00:00+00:00',
	glow_style: style({ id: id + 100 }),
	...over
});

const MONITORS = [
	{ id: 'DP-1@2560x1440+0,0', name: 'DP-1', x: 0, y: 0, width: 2560, height: 1440, scale_factor: 1.0, is_primary: true },
	{ id: 'HDMI-1@1920x1080+2560,0', name: 'HDMI-1', x: 2560, y: 0, width: 1920, height: 1080, scale_factor: 1.0, is_primary: false }
];

function settings(values: Record<string, unknown>) {
	return (args: Record<string, unknown>) => values[args.key as string] ?? null;
}

function answers(over: Record<string, unknown> = {}): Record<string, unknown> {
	return {
		list_reminders: [reminder(1, 'Drink water')],
		'plugin:app|version': '0.1.0',
		check_for_updates: { current_version: '0.1.0', latest_version: null, update_available: false, notes: null, pub_date: null },
		get_autostart: true,
		get_setting: settings({ global_shortcut_dismiss: 'Alt+Shift+K', monitor_mode: 'single', monitor_target: MONITORS[1].id }),
		get_stats_summary: { total_completed: 12, avg_time_to_dismiss_ms: 1500, today_completed: 2 },
		get_stats_history: [],
		list_monitors: MONITORS,
		...over
	};
}

async function mount(over: Record<string, unknown> = {}) {
	// The list outlives a page, as it does while the window is hidden: start from an empty one.
	fakeBridge({ list_reminders: [] });
	await reminders.refresh();
	const bridge = fakeBridge(answers(over));
	const view = render(SettingsPage);
	await settle();
	return { bridge, view };
}

async function settle() {
	if (vi.isFakeTimers()) {
		for (let i = 0; i < 30; i++) await Promise.resolve();
	} else {
		for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r));
	}
}

afterEach(() => {
	cleanup();
	vi.useRealTimers();
	vi.restoreAllMocks();
	delete window.webkit;
});

describe('start-up sequence', () => {
	it('loads everything, step by step', async () => {
		const { bridge } = await mount();
		// The undo offer's own read and subscription run beside the sequence.
		const sequence = bridge.calls.filter((c) => c.cmd !== 'plugin:event|listen' && c.args.key !== 'undo_grace_seconds');
		expect(sequence.map((c) => c.args.key ?? c.cmd)).toEqual([
			'plugin:app|version',
			'check_for_updates',
			'list_reminders',
			'get_autostart',
			'global_shortcut_dismiss',
			'get_stats_summary',
			'get_stats_history',
			'list_monitors',
			'monitor_mode',
			'monitor_target'
		]);
		expect(bridge.of('get_stats_history')[0].args).toEqual({ days: 14 });
		expect(screen.getByText('Drink water')).toBeTruthy();
		expect((screen.getByRole('checkbox', { name: 'Launch on startup' }) as HTMLInputElement).checked).toBe(true);
		expect(screen.getByRole('status', { name: 'Dismiss shortcut' }).textContent).toBe('Alt + Shift + K');
		expect(screen.getByText('Total dismissed')).toBeTruthy();
		expect(screen.getAllByRole('img', { name: 'Last 14 days' })).toHaveLength(1);
		const monitor = screen.getByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement;
		expect([...monitor.options].map((o) => o.text)).toEqual(['Primary', 'DP-1 (2560×1440, primary)', 'HDMI-1 (1920×1080)']);
		expect(monitor.selectedIndex).toBe(2);
		expect(screen.getByText("You're on the latest version.")).toBeTruthy();
	});

	it.each([
		{ failing: 'list_reminders', loaded: [], notCalled: ['get_autostart'] },
		{ failing: 'get_autostart', loaded: ['reminders'], notCalled: ['get_stats_summary'] },
		{ failing: 'shortcut', loaded: ['reminders', 'autostart'], notCalled: ['get_stats_summary'] },
		{ failing: 'get_stats_summary', loaded: ['reminders', 'autostart', 'shortcut'], notCalled: [] }
	])('stops silently when $failing fails', async ({ failing, loaded, notCalled }) => {
		const over: Record<string, unknown> =
			failing === 'shortcut'
				? { get_setting: (a: Record<string, unknown>) => (a.key === 'global_shortcut_dismiss' ? fail('database is locked') : null) }
				: { [failing]: fail('database is locked') };
		const { bridge } = await mount(over);
		expect(screen.queryByText('Drink water') !== null).toBe(loaded.includes('reminders'));
		expect((screen.getByRole('checkbox', { name: 'Launch on startup' }) as HTMLInputElement).checked).toBe(loaded.includes('autostart'));
		expect(screen.getByRole('status', { name: 'Dismiss shortcut' }).textContent).toBe(loaded.includes('shortcut') ? 'Alt + Shift + K' : 'Ctrl + Shift + D');
		// Later steps keep their initial state.
		expect(screen.queryByText('Total dismissed')).toBeNull();
		expect([...(screen.getByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement).options].map((o) => o.text)).toEqual(['Primary']);
		// The update status of step 2 stays as loaded.
		expect(screen.getByText("You're on the latest version.")).toBeTruthy();
		for (const cmd of notCalled) expect(bridge.names()).not.toContain(cmd);
	});

	it('shows the stored values and the version while the update check hangs', async () => {
		// As against a server that sends a byte a second: the check never answers here.
		await mount({ check_for_updates: () => new Promise(() => {}) });
		expect(screen.getByText('Drink water')).toBeTruthy();
		expect((screen.getByRole('checkbox', { name: 'Launch on startup' }) as HTMLInputElement).checked).toBe(true);
		expect(screen.getByRole('status', { name: 'Dismiss shortcut' }).textContent).toBe('Alt + Shift + K');
		expect(screen.getByText('Total dismissed')).toBeTruthy();
		expect((screen.getByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement).selectedIndex).toBe(2);
		expect(screen.getByText('App version').nextElementSibling?.textContent?.trim()).toBe('0.1.0');
		expect((screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
	});

	it('takes a failing monitor list as an empty one and goes on', async () => {
		await mount({ list_monitors: fail('no display') });
		expect(screen.getByText('Total dismissed')).toBeTruthy();
		expect((screen.getByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement).options).toHaveLength(1);
	});
});

describe('reminders list', () => {
	it.each([
		'<img src=x onerror="window.hacked=1">',
		'Quote " and \' and &amp;',
		'שתה מים — drink',
		'💧 Drink 🚰 water',
		'x'.repeat(10_000)
	])('shows the name %# as text', async (name) => {
		const { view } = await mount({ list_reminders: [reminder(7, name)] });
		const shown = view.container.querySelector('li .name')!;
		expect(shown.textContent).toBe(name);
		expect(shown.children).toHaveLength(0);
		expect(view.container.querySelector('img')).toBeNull();
		expect(screen.getAllByRole('listitem')).toHaveLength(1);
	});

	it('with no reminders shows only the empty-list text and a working "+ New"', async () => {
		const { view } = await mount({ list_reminders: [] });
		expect(screen.getByText(/No reminders yet\. Click/).textContent).toBe('No reminders yet. Click + New to create one.');
		expect(view.container.querySelector('ul')).toBeNull();
		await fireEvent.click(screen.getByRole('button', { name: '+ New' }));
		expect(screen.getByRole('heading', { name: 'New reminder' })).toBeTruthy();
	});

	it('toggles and reads the list back', async () => {
		const { bridge } = await mount();
		bridge.answers.list_reminders = [reminder(1, 'Drink water', { enabled: 0 })];
		const box = () => screen.getByRole('checkbox', { name: 'Enabled: Drink water' }) as HTMLInputElement;
		expect(box().closest('label')!.textContent!.trim()).toBe('On');
		await fireEvent.click(box());
		await settle();
		expect(bridge.of('toggle_reminder')[0].args).toEqual({ id: 1, enabled: false });
		expect(box().checked).toBe(false);
		expect(box().closest('label')!.textContent!.trim()).toBe('Off');
	});

	it('keeps the stored state when the toggle fails', async () => {
		const { bridge } = await mount({ toggle_reminder: fail('database is locked') });
		await fireEvent.click(screen.getByRole('checkbox', { name: 'Enabled: Drink water' }));
		await settle();
		expect((screen.getByRole('checkbox', { name: 'Enabled: Drink water' }) as HTMLInputElement).checked).toBe(true);
		expect(bridge.of('list_reminders')).toHaveLength(1);
	});

	it.each([
		{ answer: null, what: 'succeeds' },
		{ answer: fail('loading reminder 1'), what: 'fails' }
	])('previews for 3.5 s after the preview $what', async ({ answer }) => {
		vi.useFakeTimers();
		const { bridge } = await mount({
			list_reminders: [reminder(1, 'Drink water'), reminder(2, 'Stretch')],
			preview_reminder: answer
		});
		const buttons = () => screen.getAllByRole('button', { name: /^Preview (Drink water|Stretch)$/ }) as HTMLButtonElement[];
		const shown = () => buttons().map((b) => [b.textContent, b.getAttribute('aria-disabled')]);
		await fireEvent.click(buttons()[1]);
		await settle();
		// Marked disabled but still focusable, so that focus stays on the pressed button.
		expect(shown()).toEqual([
			['Preview', 'true'],
			['Showing…', 'true']
		]);
		expect(buttons().every((b) => !b.disabled)).toBe(true);
		await fireEvent.click(buttons()[0]);
		await settle();
		expect(bridge.of('preview_reminder')).toHaveLength(1);
		expect(bridge.of('preview_reminder')[0].args).toEqual({ id: 2 });
		vi.advanceTimersByTime(3499);
		await settle();
		expect(bridge.of('stop_preview')).toHaveLength(0);
		vi.advanceTimersByTime(1);
		await settle();
		expect(bridge.of('stop_preview')).toHaveLength(1);
		expect(shown()).toEqual([
			['Preview', 'false'],
			['Preview', 'false']
		]);
	});

	it('ends a running preview at once when the editor opens, and only then', async () => {
		vi.useFakeTimers();
		const { bridge } = await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Preview Drink water' }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Drink water' }));
		await settle();
		expect(bridge.of('stop_preview')).toHaveLength(1);
		await fireEvent.click(screen.getByRole('checkbox', { name: 'Preview on screen' }));
		vi.advanceTimersByTime(5000);
		await settle();
		expect(bridge.names().slice(-2)).toEqual(['stop_preview', 'preview_glow_style']);
	});
});

describe('reminder editor', () => {
	it('creates a reminder from the defaults, with the name as typed', async () => {
		const { bridge } = await mount();
		await fireEvent.click(screen.getByRole('button', { name: '+ New' }));
		const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
		expect(save.disabled).toBe(true);
		const name = screen.getByRole('textbox', { name: 'Name' });
		await fireEvent.input(name, { target: { value: '   ' } });
		expect(save.disabled).toBe(true);
		await fireEvent.input(name, { target: { value: '  Tea  ' } });
		await fireEvent.input(screen.getByRole('spinbutton', { name: 'Auto-dismiss after (s)' }), { target: { value: '3' } });
		expect(screen.queryByRole('checkbox', { name: 'Enabled' })).toBeNull();
		await fireEvent.click(save);
		await settle();
		expect(bridge.of('create_reminder')[0].args).toEqual({
			new: {
				name: '  Tea  ',
				cron_expr: '*/15 * * * *',
				timeout_seconds: 3,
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
			}
		});
		expect(bridge.of('list_reminders')).toHaveLength(2);
		expect(screen.getByRole('heading', { name: 'Reminders' })).toBeTruthy();
	});

	it('updates a reminder with its stored values converted, id and enabled last', async () => {
		const stored = reminder(5, 'Stretch', {
			cron_expr: '30 7 * * *',
			timeout_seconds: 60,
			enabled: 0,
			glow_style: style({ id: 105, edges: '["left","top"]', pulse: 1, pulse_period_ms: 2000, completion_effect: '', name_position: '' })
		});
		const { bridge } = await mount({ list_reminders: [stored] });
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Stretch' }));
		expect(screen.getByRole('heading', { name: 'Edit reminder' })).toBeTruthy();
		expect((screen.getByRole('radio', { name: 'Daily at' }) as HTMLInputElement).checked).toBe(true);
		await fireEvent.input(screen.getByRole('spinbutton', { name: 'Auto-dismiss after (s)' }), { target: { value: '' } });
		await fireEvent.click(screen.getByRole('checkbox', { name: 'Enabled' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
		await settle();
		const { update } = bridge.of('update_reminder')[0].args as { update: Record<string, unknown> };
		expect(Object.keys(update)).toEqual(['name', 'cron_expr', 'timeout_seconds', 'glow_style', 'id', 'enabled']);
		expect(update).toMatchObject({ name: 'Stretch', cron_expr: '30 7 * * *', timeout_seconds: null, id: 5, enabled: true });
		expect(update.glow_style).toMatchObject({ edges: ['left', 'top'], pulse: true, pulse_period_ms: 2000, completion_effect: 'none', name_position: 'off' });
	});

	it.each([
		{ answer: fail('invalid cron: invalid minute'), shown: 'invalid cron: invalid minute' },
		{ answer: fail('invalid name_position: Ribbon', 'InvalidGlowStyle'), shown: 'invalid name_position: Ribbon' },
		{ answer: new Failure('Command update_reminder not found'), shown: 'Command update_reminder not found' }
	])('shows a failed save ($shown) and never stays busy', async ({ answer, shown }) => {
		const { bridge } = await mount({ update_reminder: answer });
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Drink water' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
		await settle();
		expect(screen.getByRole('alert').textContent).toBe(shown);
		const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
		expect(save.disabled).toBe(false);
		expect(bridge.of('list_reminders')).toHaveLength(1);
	});

	it('deletes only after confirmation in its own dialog, and stays open when deleting fails', async () => {
		const confirm = vi.spyOn(window, 'confirm');
		const { bridge } = await mount({ list_reminders: [reminder(3, 'Say "hi" <b>')] });
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Say "hi" <b>' }));
		const deleteButton = screen.getByRole('button', { name: 'Delete' });
		const ask = async () => {
			await fireEvent.click(deleteButton);
			const dialog = screen.getByRole('alertdialog', { name: 'Delete "Say "hi" <b>"?' });
			expect(dialog.getAttribute('aria-modal')).toBe('true');
			return dialog;
		};
		const within = (dialog: HTMLElement, name: string) =>
			[...dialog.querySelectorAll('button')].find((b) => b.textContent === name)!;

		// Cancel first and focused; Tab and Shift+Tab go round inside; Escape says no.
		let dialog = await ask();
		expect(document.activeElement).toBe(within(dialog, 'Cancel'));
		await fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
		expect(document.activeElement).toBe(within(dialog, 'Delete'));
		await fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
		expect(document.activeElement).toBe(within(dialog, 'Cancel'));
		await fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
		expect(document.activeElement).toBe(within(dialog, 'Delete'));
		await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
		expect(screen.queryByRole('alertdialog')).toBeNull();
		// Escape ended the question only, not the editor; focus is back where it was.
		expect(screen.getByRole('heading', { name: 'Edit reminder' })).toBeTruthy();
		expect(document.activeElement).toBe(deleteButton);
		dialog = await ask();
		await fireEvent.click(within(dialog, 'Cancel'));
		expect(screen.queryByRole('alertdialog')).toBeNull();
		expect(bridge.of('delete_reminder')).toHaveLength(0);

		bridge.answers.delete_reminder = fail('database is locked');
		await fireEvent.click(within(await ask(), 'Delete'));
		await settle();
		expect(screen.getByRole('heading', { name: 'Edit reminder' })).toBeTruthy();
		vi.useFakeTimers();
		await fireEvent.click(within(await ask(), 'Delete'));
		await settle();
		vi.advanceTimersByTime(100);
		await settle();
		expect(screen.getByTestId('announcer').textContent).toBe('Not deleted: database is locked');
		vi.useRealTimers();

		bridge.answers.delete_reminder = null;
		bridge.answers.list_reminders = [];
		await fireEvent.click(within(await ask(), 'Delete'));
		await settle();
		expect(bridge.of('delete_reminder').map((c) => c.args)).toEqual([{ id: 3 }, { id: 3 }, { id: 3 }]);
		expect(screen.getByText(/No reminders yet/)).toBeTruthy();
		expect(confirm).not.toHaveBeenCalled();
	});

	it('stops the on-screen preview when cancelled', async () => {
		const { bridge } = await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Drink water' }));
		await fireEvent.click(screen.getByRole('checkbox', { name: 'Preview on screen' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
		await settle();
		expect(bridge.names().slice(-2)).toEqual(['preview_glow_style', 'stop_preview']);
		expect(bridge.of('preview_glow_style')[0].args.name).toBe('Drink water');
	});
});

describe('accessibility', () => {
	it.each(['list', 'editor'])('gives every control of the %s view a name', async (which) => {
		const { view } = await mount({
			list_reminders: [reminder(1, 'Drink water', { glow_style: style({ name_position: 'ribbon', name_color: '#ffffff', pulse: 1 }) })]
		});
		if (which === 'editor') await fireEvent.click(screen.getByRole('button', { name: 'Edit Drink water' }));
		const controls = [...view.container.querySelectorAll<HTMLElement>('input, select, button, textarea')];
		expect(controls.length).toBeGreaterThan(which === 'editor' ? 30 : 10);
		const named = new Set<HTMLElement>();
		for (const role of Object.keys(getRoles(view.container)))
			for (const el of queryAllByRole(view.container, role, { name: /\S/ })) named.add(el);
		// A colour chooser is hidden from assistive technology behind the named button that opens it.
		const behindButton = (c: HTMLElement) =>
			c instanceof HTMLInputElement && c.type === 'color' && c.getAttribute('aria-hidden') === 'true' && named.has(c.previousElementSibling as HTMLElement);
		const unnamed = controls.filter((c) => !named.has(c) && !behindButton(c));
		expect(unnamed.map((c) => c.outerHTML)).toEqual([]);
	});
});

describe('display, theme, feedback and undo', () => {
	it('stores the monitor mode and target, and hides the monitor outside single mode', async () => {
		const { bridge } = await mount({
			get_setting: settings({ monitor_mode: 'single', monitor_target: 'gone@1x1+0,0' })
		});
		const monitor = () => screen.queryByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement | null;
		expect(monitor()!.selectedIndex).toBe(-1);
		await fireEvent.change(monitor()!, { target: { value: MONITORS[0].id } });
		await fireEvent.change(monitor()!, { target: { selectedIndex: 0 } });
		const mode = screen.getByRole('combobox', { name: 'Monitor mode' });
		await fireEvent.change(mode, { target: { value: 'extend' } });
		expect(monitor()).toBeNull();
		await fireEvent.change(mode, { target: { value: 'single' } });
		expect(monitor()!.selectedIndex).toBe(0);
		expect(bridge.of('set_setting').map((c) => c.args)).toEqual([
			{ key: 'monitor_target', value: MONITORS[0].id },
			{ key: 'monitor_target', value: null },
			{ key: 'monitor_mode', value: 'extend' },
			{ key: 'monitor_mode', value: 'single' }
		]);
	});

	it('switches the theme from the header', async () => {
		const { bridge } = await mount();
		const button = screen.getByRole('button', { name: 'Toggle dark mode' });
		expect(button.title).toBe('Switch to dark mode');
		await fireEvent.click(button);
		expect(document.documentElement.classList.contains('dark')).toBe(true);
		expect(button.title).toBe('Switch to light mode');
		expect(bridge.of('set_setting').at(-1)?.args).toEqual({ key: 'theme', value: 'dark' });
		await fireEvent.click(button);
		expect(document.documentElement.classList.contains('dark')).toBe(false);
	});

	it.each([
		{ answer: null, opened: false },
		{ answer: fail('could not open browser: No such file or directory', 'OpenFailed'), opened: true }
	])('sends feedback through open_url, or opens a new context without opener', async ({ answer, opened }) => {
		const open = vi.spyOn(window, 'open').mockReturnValue(null);
		const { bridge } = await mount({ open_url: answer });
		await fireEvent.click(screen.getByRole('button', { name: 'Send feedback' }));
		await settle();
		expect(bridge.of('open_url')[0].args).toEqual({ url: FEEDBACK_URL });
		expect(open.mock.calls).toEqual(opened ? [[FEEDBACK_URL, '_blank', 'noopener,noreferrer']] : []);
	});

	it('offers undo after a dismissal', async () => {
		const { bridge } = await mount();
		emitEvent('overlay:dismissed', { firing_id: 9, method: 'shortcut' });
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: /^Reminder dismissed/ }));
		await settle();
		expect(bridge.of('undo_last_dismiss')).toHaveLength(1);
		expect(screen.queryByRole('button', { name: /^Reminder dismissed/ })).toBeNull();
	});
});

describe('state that follows the shell while the page stays loaded', () => {
	const summary = (total: number) => ({ total_completed: total, avg_time_to_dismiss_ms: 1500, today_completed: total });
	const tile = (label: string) => screen.getByText(label).nextElementSibling?.textContent;

	it.each([
		{ what: 'a dismissal, even by timeout', act: () => emitEvent('overlay:dismissed', { firing_id: 3, method: 'timeout' }) },
		{ what: 'the window shown again', act: () => document.dispatchEvent(new Event('visibilitychange')) }
	])('reads the statistics again after $what', async ({ act }) => {
		const { bridge } = await mount({ get_stats_summary: summary(2) });
		expect(tile('Total dismissed')).toBe('2');
		bridge.answers.get_stats_summary = summary(3);
		const today = new Date().toISOString().slice(0, 10);
		bridge.answers.get_stats_history = [{ date: today, completed_count: 3, total_time_to_dismiss_ms: 4500 }];
		act();
		await settle();
		expect(tile('Total dismissed')).toBe('3');
		expect(tile('Today')).toBe('3');
		expect(document.querySelectorAll('.chart .bar')[13].getAttribute('title')).toBe(`${today}: 3`);
		expect(bridge.of('get_stats_history').at(-1)?.args).toEqual({ days: 14 });
	});

	it('reads them again after an undo, whether it worked or not', async () => {
		const { bridge } = await mount({ get_stats_summary: summary(4), undo_last_dismiss: fail('nothing to undo') });
		emitEvent('overlay:dismissed', { firing_id: 9, method: 'shortcut' });
		await settle();
		bridge.answers.get_stats_summary = summary(3);
		await fireEvent.click(screen.getByRole('button', { name: /^Reminder dismissed/ }));
		await settle();
		expect(tile('Total dismissed')).toBe('3');
	});

	it('keeps the newest figures when an older read answers late', async () => {
		const { bridge } = await mount({ get_stats_summary: summary(1) });
		let release!: () => void;
		bridge.answers.get_stats_summary = () => new Promise((r) => (release = () => r(summary(5))));
		emitEvent('overlay:dismissed', { firing_id: 1, method: 'tray' });
		await settle();
		bridge.answers.get_stats_summary = summary(6);
		emitEvent('overlay:dismissed', { firing_id: 2, method: 'tray' });
		await settle();
		release();
		await settle();
		expect(tile('Total dismissed')).toBe('6');
	});

	it('turns the on-screen preview switch off when the window is closed, and drops a pending restart', async () => {
		vi.useFakeTimers();
		const { bridge } = await mount();
		await fireEvent.click(screen.getAllByRole('button', { name: /^Edit / })[0]);
		const box = screen.getByRole('checkbox', { name: /^Preview on screen/ }) as HTMLInputElement;
		await fireEvent.click(box);
		await settle();
		expect(box.checked).toBe(true);
		// A change schedules a restart; the close comes before it runs.
		await fireEvent.input(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Drink more water' } });
		emitEvent('settings:closed', null);
		await settle();
		expect(box.checked).toBe(false);
		expect(bridge.names().slice(-1)).toEqual(['stop_preview']);
		vi.advanceTimersByTime(1000);
		await settle();
		expect(bridge.of('preview_glow_style')).toHaveLength(1);
		// A close with the switch off sends nothing.
		emitEvent('settings:closed', null);
		await settle();
		expect(bridge.of('stop_preview')).toHaveLength(1);
	});

	it('builds a long list where it is seen, with the true size and positions, and keeps the focused row’s neighbours', async () => {
		const many = Array.from({ length: 1000 }, (_, i) => reminder(i + 1, `Reminder ${i + 1}`));
		const { view } = await mount({ list_reminders: many });
		const rows = () => [...view.container.querySelectorAll('li')];
		const positions = () => rows().map((li) => Number(li.getAttribute('aria-posinset')));
		expect(rows().length).toBeLessThan(100);
		expect(positions().at(-1)).toBe(1000);
		for (const li of rows()) {
			expect(li.getAttribute('aria-setsize')).toBe('1000');
			expect(li.querySelector('.name')?.textContent).toBe(`Reminder ${li.getAttribute('aria-posinset')}`);
		}
		// Focus on the last row of the first run builds the row after it, and so on.
		const lastOfRun = Math.max(...positions().filter((p) => p < 1000));
		const edit = (pos: number) => rows().find((li) => li.getAttribute('aria-posinset') === String(pos))!.querySelectorAll('button')[1];
		edit(lastOfRun).focus();
		await settle();
		expect(positions()).toContain(lastOfRun + 1);
		edit(lastOfRun + 1).focus();
		await settle();
		expect(positions()).toContain(lastOfRun + 2);
		// Shift+Tab from below lands on the last row; its neighbour comes with it.
		edit(1000).focus();
		await settle();
		expect(positions()).toContain(999);
		expect(positions()).toEqual([...positions()].sort((a, b) => a - b));
	});
});

describe('focus and keys', () => {
	const key = (el: Element, init: KeyboardEventInit) => fireEvent.keyDown(el, init);

	it('focuses the name on opening, and the reminder saved on leaving', async () => {
		vi.useFakeTimers();
		const { bridge } = await mount({ create_reminder: { id: 2 } });
		await fireEvent.click(screen.getByRole('button', { name: '+ New' }));
		const name = screen.getByRole('textbox', { name: 'Name' });
		expect(document.activeElement).toBe(name);
		// Save says why it cannot be pressed.
		const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
		expect(save.disabled).toBe(true);
		expect(document.getElementById(save.getAttribute('aria-describedby')!)!.textContent).toBe('Enter a name to save.');
		// Enter with no name does nothing.
		await key(name, { key: 'Enter' });
		await settle();
		expect(bridge.of('create_reminder')).toHaveLength(0);

		await fireEvent.input(name, { target: { value: 'Stretch' } });
		expect(save.getAttribute('aria-describedby')).toBeNull();
		expect(screen.queryByText('Enter a name to save.')).toBeNull();
		bridge.answers.list_reminders = [reminder(1, 'Drink water'), reminder(2, 'Stretch')];
		await key(name, { key: 'Enter' });
		await settle();
		expect(bridge.of('create_reminder')).toHaveLength(1);
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Edit Stretch' }));
		vi.advanceTimersByTime(100);
		await settle();
		expect(screen.getByTestId('announcer').textContent).toBe('Saved');
		expect(screen.getByTestId('announcer').getAttribute('aria-live')).toBe('polite');
	});

	it.each([
		{ from: 'a new reminder', open: '+ New', back: '+ New' },
		{ from: 'an edited one', open: 'Edit Drink water', back: 'Edit Drink water' }
	])('Escape leaves $from as Cancel does and focuses $back', async ({ open, back }) => {
		const { bridge } = await mount();
		await fireEvent.click(screen.getByRole('button', { name: open }));
		await key(screen.getByRole('textbox', { name: 'Name' }), { key: 'Escape' });
		await settle();
		expect(screen.getByRole('heading', { name: 'Reminders' })).toBeTruthy();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: back }));
		expect(bridge.names()).not.toContain('update_reminder');
	});

	it('saves an edited reminder with Enter in a number field, but not from a check box', async () => {
		const { bridge } = await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Drink water' }));
		await key(screen.getByRole('checkbox', { name: 'Pulse' }), { key: 'Enter' });
		await settle();
		expect(bridge.of('update_reminder')).toHaveLength(0);
		await key(screen.getByRole('spinbutton', { name: 'Auto-dismiss after (s)' }), { key: 'Enter' });
		await settle();
		expect(bridge.of('update_reminder')).toHaveLength(1);
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Edit Drink water' }));
	});

	it('focuses "+ New" after a delete', async () => {
		const { bridge } = await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Edit Drink water' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
		bridge.answers.list_reminders = [];
		const dialog = screen.getByRole('alertdialog');
		await fireEvent.click([...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Delete')!);
		await settle();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: '+ New' }));
	});

	it('undoes with Ctrl+Z while the offer shows, except inside a text field; the offer comes first and is announced', async () => {
		vi.useFakeTimers();
		const { bridge, view } = await mount();
		emitEvent('overlay:dismissed', { firing_id: 9, method: 'shortcut' });
		await settle();
		vi.advanceTimersByTime(100);
		await settle();
		const offer = screen.getByRole('button', { name: /^Reminder dismissed/ });
		expect(offer.getAttribute('aria-keyshortcuts')).toBe('Control+Z');
		expect(screen.getByTestId('announcer').textContent).toBe('Reminder dismissed. Press Ctrl+Z within 10 seconds to undo.');
		const focusable = view.container.querySelectorAll('button, input, select');
		expect(focusable[0]).toBe(offer);

		await fireEvent.click(screen.getByRole('button', { name: '+ New' }));
		const name = screen.getByRole('textbox', { name: 'Name' });
		await key(name, { key: 'z', ctrlKey: true });
		await settle();
		expect(bridge.of('undo_last_dismiss')).toHaveLength(0);
		await key(screen.getByRole('checkbox', { name: 'Pulse' }), { key: 'z', ctrlKey: true, shiftKey: true });
		await settle();
		expect(bridge.of('undo_last_dismiss')).toHaveLength(0);
		await key(screen.getByRole('checkbox', { name: 'Pulse' }), { key: 'z', ctrlKey: true });
		await settle();
		expect(bridge.of('undo_last_dismiss')).toHaveLength(1);
		expect(screen.queryByRole('button', { name: /^Reminder dismissed/ })).toBeNull();
		await key(document.body, { key: 'z', ctrlKey: true });
		await settle();
		expect(bridge.of('undo_last_dismiss')).toHaveLength(1);
	});

	it('names each row\'s controls after its reminder and shows the whole name as a tooltip', async () => {
		const long = 'Stand up and stretch '.repeat(20).trim();
		await mount({ list_reminders: [reminder(4, long, { cron_expr: '30 7 * * *' })] });
		expect(screen.getByRole('checkbox', { name: `Enabled: ${long}` })).toBeTruthy();
		expect(screen.getByRole('button', { name: `Edit ${long}` }).textContent).toBe('Edit');
		expect(screen.getByRole('button', { name: `Preview ${long}` }).textContent).toBe('Preview');
		expect(screen.getByText(long).getAttribute('title')).toBe(long);
		expect(screen.getByText(/^07:30 UTC · \d\d:\d\d local$/)).toBeTruthy();
	});
});
