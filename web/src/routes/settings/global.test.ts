import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { bindable, fail, fakeBridge } from '$lib/testing.svelte';
import { displayAccelerator } from '$lib/accelerator';
import GlobalSection from './GlobalSection.svelte';

afterEach(() => {
	cleanup();
	delete window.webkit;
});

function mount(answers: Record<string, unknown> = {}, apple = false) {
	const bridge = fakeBridge(answers);
	const props = bindable({ apple, autostart: false, shortcut: 'CommandOrControl+Shift+D' });
	render(GlobalSection, { props });
	return { bridge, props };
}

const chip = () => screen.getByRole('status');

async function press(init: KeyboardEventInit) {
	const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
	const control = vi.fn();
	document.body.addEventListener('keydown', control);
	document.body.dispatchEvent(e);
	document.body.removeEventListener('keydown', control);
	await Promise.resolve();
	await new Promise((r) => setTimeout(r));
	return { prevented: e.defaultPrevented, reachedControl: control.mock.calls.length > 0 };
}

describe('dismiss shortcut recorder', () => {
	it.each([
		{ keys: { code: 'KeyD', ctrlKey: true, shiftKey: true }, apple: false, stored: 'CommandOrControl+Shift+D', shown: 'Ctrl + Shift + D' },
		{ keys: { code: 'KeyK', metaKey: true, altKey: true }, apple: false, stored: 'Super+Alt+K', shown: 'Win + Alt + K' },
		{ keys: { code: 'Escape', ctrlKey: true }, apple: false, stored: 'CommandOrControl+Escape', shown: 'Ctrl + Escape' },
		{ keys: { code: 'F12', altKey: true }, apple: false, stored: 'Alt+F12', shown: 'Alt + F12' },
		{ keys: { code: 'ArrowUp', ctrlKey: true, altKey: true }, apple: false, stored: 'CommandOrControl+Alt+Up', shown: 'Ctrl + Alt + Up' },
		{ keys: { code: 'Digit7', shiftKey: true, altKey: true }, apple: false, stored: 'Alt+Shift+7', shown: 'Alt + Shift + 7' },
		{ keys: { code: 'KeyD', metaKey: true, shiftKey: true }, apple: true, stored: 'CommandOrControl+Shift+D', shown: '⌘ ⇧ D' },
		{ keys: { code: 'KeyK', ctrlKey: true, altKey: true }, apple: true, stored: 'Control+Alt+K', shown: '⌃ ⌥ K' }
	])('records $stored (apple $apple)', async ({ keys, apple, stored, shown }) => {
		const { bridge, props } = mount({}, apple);
		await fireEvent.click(screen.getByRole('button', { name: 'Record' }));
		expect(chip().textContent).toBe('Press keys…');
		const { prevented, reachedControl } = await press(keys);
		expect({ prevented, reachedControl }).toEqual({ prevented: true, reachedControl: false });
		expect(props.shortcut).toBe(stored);
		expect(chip().textContent).toBe(shown);
		expect(bridge.names()).toEqual(['pause_dismiss_shortcut', 'set_setting', 'resume_dismiss_shortcut']);
		expect(bridge.of('set_setting')[0].args).toEqual({ key: 'global_shortcut_dismiss', value: stored });
		expect(screen.getByRole('button', { name: 'Record' })).toBeTruthy();
	});

	it.each([
		{ what: 'a lone letter', act: () => press({ code: 'KeyD' }) },
		{ what: 'a modifier alone', act: () => press({ code: 'ShiftLeft', shiftKey: true }) },
		{ what: 'a key without a code', act: () => press({ code: '', ctrlKey: true }) }
	])('keeps waiting after $what', async ({ act }) => {
		const { bridge } = mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Record' }));
		const { prevented } = await act();
		expect(prevented).toBe(true);
		expect(chip().textContent).toBe('Press keys…');
		expect(bridge.names()).toEqual(['pause_dismiss_shortcut']);
	});

	it.each([
		{ what: 'Escape alone', act: () => press({ code: 'Escape' }), error: null },
		{ what: 'the Cancel button', act: () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })), error: null },
		{ what: 'the window losing focus', act: () => fireEvent.blur(window), error: null },
		{ what: 'Edit manually', act: () => fireEvent.click(screen.getByRole('button', { name: 'Edit manually' })), error: null },
		{
			what: 'a numeric-keypad key',
			act: () => press({ code: 'Numpad1', ctrlKey: true }),
			error: 'Could not capture that key — try another or edit manually.'
		},
		{
			what: 'a numeric-keypad key without modifiers',
			act: () => press({ code: 'NumpadEnter' }),
			error: 'Could not capture that key — try another or edit manually.'
		}
	])('cancels on $what and registers the stored shortcut again', async ({ act, error }) => {
		const { bridge, props } = mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Record' }));
		await act();
		expect(bridge.names()).toEqual(['pause_dismiss_shortcut', 'resume_dismiss_shortcut']);
		expect(props.shortcut).toBe('CommandOrControl+Shift+D');
		expect(screen.queryByText('Press keys…')).toBeNull();
		expect(screen.queryByText('Could not capture that key — try another or edit manually.')?.textContent ?? null).toBe(error);
		// The listeners are gone: a chord now records nothing.
		await press({ code: 'KeyJ', ctrlKey: true });
		expect(bridge.of('set_setting')).toHaveLength(0);
	});

	it('reports failing pause and registration, and clears the error only on Record', async () => {
		const { bridge } = mount({
			pause_dismiss_shortcut: fail('grab lost'),
			resume_dismiss_shortcut: fail('cannot parse shortcut')
		});
		await fireEvent.click(screen.getByRole('button', { name: 'Record' }));
		await Promise.resolve();
		expect(await screen.findByText('Could not pause shortcut: grab lost')).toBeTruthy();
		expect(chip().textContent).toBe('Press keys…');
		await press({ code: 'KeyK', ctrlKey: true, altKey: true });
		expect(await screen.findByText('Could not register shortcut: cannot parse shortcut')).toBeTruthy();

		bridge.answers.pause_dismiss_shortcut = null;
		await fireEvent.click(screen.getByRole('button', { name: 'Record' }));
		expect(screen.queryByText(/^Could not/)).toBeNull();
	});

	it('saves a typed shortcut when the field loses focus', async () => {
		const { bridge, props } = mount({ resume_dismiss_shortcut: fail('unknown key "Hyper"') });
		await fireEvent.click(screen.getByRole('button', { name: 'Edit manually' }));
		const input = screen.getByRole('textbox', { name: 'Dismiss shortcut' }) as HTMLInputElement;
		expect(input.value).toBe('CommandOrControl+Shift+D');
		await fireEvent.input(input, { target: { value: 'Hyper+Q' } });
		await fireEvent.blur(input);
		expect(props.shortcut).toBe('Hyper+Q');
		expect(bridge.of('set_setting')[0].args).toEqual({ key: 'global_shortcut_dismiss', value: 'Hyper+Q' });
		expect(await screen.findByText('Could not register shortcut: unknown key "Hyper"')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Done' }));
		expect(chip().textContent).toBe('Hyper + Q');
	});

	it('registers the stored shortcut again when the new one cannot be stored', async () => {
		const { bridge } = mount({ set_setting: fail('database is locked') });
		await fireEvent.click(screen.getByRole('button', { name: 'Record' }));
		await press({ code: 'KeyK', ctrlKey: true });
		expect(await screen.findByText('Could not save shortcut: database is locked')).toBeTruthy();
		expect(bridge.names()).toEqual(['pause_dismiss_shortcut', 'set_setting', 'resume_dismiss_shortcut']);
	});
});

describe('displayAccelerator', () => {
	it.each([
		['CmdOrCtrl+Option+Cmd+X', false, 'Ctrl + Alt + Win + X'],
		['Control+Meta+Super+Ctrl+P', false, 'Ctrl + Win + Win + Ctrl + P'],
		['CmdOrCtrl+Option+Control+Super+X', true, '⌘ ⌥ ⌃ ⌘ X'],
		['', false, '']
	])('%s (apple %s) → %s', (accel, apple, shown) => {
		expect(displayAccelerator(accel, apple)).toBe(shown);
	});

	it('shows a dash for an empty shortcut', () => {
		fakeBridge();
		render(GlobalSection, { props: bindable({ shortcut: '' }) });
		expect(chip().textContent).toBe('—');
	});
});

describe('launch on startup', () => {
	it.each([
		{ answer: null, after: true },
		{ answer: fail('enable autostart: read-only'), after: false }
	])('follows set_autostart ($after)', async ({ answer, after }) => {
		const { bridge, props } = mount({ set_autostart: answer });
		const box = screen.getByRole('checkbox', { name: 'Launch on startup' }) as HTMLInputElement;
		await fireEvent.click(box);
		await new Promise((r) => setTimeout(r));
		expect(bridge.of('set_autostart')[0].args).toEqual({ enabled: true });
		expect(props.autostart).toBe(after);
		expect(box.checked).toBe(after);
	});
});

describe('a typed shortcut', () => {
	it.each([
		{ typed: '5', refused: true },
		{ typed: 'F5', refused: true },
		{ typed: '  ', refused: true },
		{ typed: 'Alt+5', refused: false },
		{ typed: 'ctrl + shift + d', refused: false },
		// The core names what is wrong with these when it registers them.
		{ typed: 'Shift', refused: false },
		{ typed: 'Hyper+Q', refused: false }
	])('$typed is refused by the page: $refused', async ({ typed, refused }) => {
		const { bridge, props } = mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Edit manually' }));
		const input = screen.getByRole('textbox', { name: 'Dismiss shortcut' }) as HTMLInputElement;
		await fireEvent.input(input, { target: { value: typed } });
		await fireEvent.blur(input);
		await new Promise((r) => setTimeout(r));
		expect(bridge.of('set_setting')).toHaveLength(refused ? 0 : 1);
		expect(props.shortcut).toBe(refused ? 'CommandOrControl+Shift+D' : typed);
		expect(input.getAttribute('aria-invalid')).toBe(String(refused));
		// The text stays for correction.
		expect(input.value).toBe(typed);
		const error = input.getAttribute('aria-describedby');
		if (refused) {
			expect(document.getElementById(error!)!.textContent).toMatch(/^(A shortcut needs at least one modifier|Type a shortcut)/);
		}
	});

	it('says the change works at once', () => {
		mount();
		expect(screen.getByText('A new shortcut works at once, in every program.')).toBeTruthy();
		expect(screen.queryByText(/next launch/)).toBeNull();
	});
});
