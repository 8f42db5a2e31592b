import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { bindable, fail, fakeBridge } from '$lib/testing.svelte';
import { newDraft } from '$lib/draft';
import type { NewGlowStyle } from '$lib/commands';
import GlowStyleEditor from './GlowStyleEditor.svelte';

beforeEach(() => {
	vi.useFakeTimers();
});

afterEach(() => {
	cleanup();
	vi.useRealTimers();
	vi.restoreAllMocks();
	delete window.webkit;
});

function mount(style: Partial<NewGlowStyle> = {}, answers: Record<string, unknown> = {}, draftName = '') {
	const bridge = fakeBridge(answers);
	const props = bindable({ style: { ...newDraft().glow_style, ...style }, draftName });
	const view = render(GlowStyleEditor, { props });
	return { bridge, props, view };
}

const box = (name: string | RegExp) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
const slider = (name: string) => screen.getByRole('slider', { name }) as HTMLInputElement;
const previewSwitch = () => box('Preview on screen');
// The chooser behind the button that the row's label names.
const colour = (name: string) => {
	const button = screen.getByRole('button', { name });
	return button.parentElement!.querySelector('input[type=color]') as HTMLInputElement;
};

async function settle() {
	// Lets the bridge's promises and Svelte's effects run without moving the clock.
	for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe('on-screen preview', () => {
	it('sends one preview when switched on and one more 250 ms after a burst of changes', async () => {
		const { bridge, props } = mount({}, {}, '  Stretch  ');
		await fireEvent.click(previewSwitch());
		await settle();
		expect(previewSwitch().closest('label')?.textContent?.trim()).toBe('Preview on screen: On');
		expect(bridge.of('preview_glow_style')).toHaveLength(1);
		expect(bridge.of('preview_glow_style')[0].args).toEqual({ style: { ...newDraft().glow_style }, name: 'Stretch' });

		for (const size of [150, 200, 260, 320]) {
			await fireEvent.input(slider('Size (px from edge)'), { target: { value: String(size) } });
			await settle();
			vi.advanceTimersByTime(200);
		}
		expect(bridge.of('preview_glow_style')).toHaveLength(1);
		vi.advanceTimersByTime(49);
		await settle();
		expect(bridge.of('preview_glow_style')).toHaveLength(1);
		vi.advanceTimersByTime(1);
		await settle();
		expect(bridge.of('preview_glow_style')).toHaveLength(2);
		const sent = bridge.of('preview_glow_style')[1].args.style as NewGlowStyle;
		expect(sent.size_px).toBe(320);

		// What was sent is a copy: later edits do not reach it.
		props.style.size_px = 40;
		expect(sent.size_px).toBe(320);
		expect(bridge.of('stop_preview')).toHaveLength(0);
	});

	it('restarts with the new name and sends a blank name as null', async () => {
		const { bridge, props } = mount();
		await fireEvent.click(previewSwitch());
		props.draftName = '   ';
		await settle();
		vi.advanceTimersByTime(250);
		await settle();
		expect(bridge.of('preview_glow_style').map((c) => c.args.name)).toEqual([null, null]);
	});

	it('stops at once when the last edge is unchecked, and the switch is then disabled', async () => {
		const { bridge } = mount({ edges: ['left'] });
		await fireEvent.click(previewSwitch());
		await fireEvent.click(box('left'));
		await settle();
		expect(bridge.names()).toEqual(['preview_glow_style', 'stop_preview']);
		expect(previewSwitch().checked).toBe(false);
		expect(previewSwitch().disabled).toBe(true);
		expect(previewSwitch().closest('label')?.title).toBe('Select at least one edge first');
		vi.advanceTimersByTime(1000);
		await settle();
		expect(bridge.names()).toEqual(['preview_glow_style', 'stop_preview']);
	});

	it.each([
		{ what: 'switching it off', act: () => fireEvent.click(previewSwitch()) },
		{ what: 'the editor going away', act: async () => cleanup() }
	])('cancels the pending restart and stops on $what', async ({ act }) => {
		const { bridge } = mount();
		await fireEvent.click(previewSwitch());
		await fireEvent.input(slider('Opacity'), { target: { value: '0.3' } });
		await settle();
		await act();
		vi.advanceTimersByTime(1000);
		await settle();
		expect(bridge.names()).toEqual(['preview_glow_style', 'stop_preview']);
	});

	it('turns off after a failed start, stays on after a failed restart', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const { bridge } = mount({}, { preview_glow_style: fail('no overlay windows planned for preview (draft)') });
		await fireEvent.click(previewSwitch());
		await settle();
		expect(previewSwitch().checked).toBe(false);
		expect(warn).toHaveBeenCalledWith('preview start failed', 'no overlay windows planned for preview (draft)');

		bridge.answers.preview_glow_style = null;
		await fireEvent.click(previewSwitch());
		bridge.answers.preview_glow_style = fail('building preview window m0');
		await fireEvent.input(slider('Opacity'), { target: { value: '0.3' } });
		await settle();
		vi.advanceTimersByTime(250);
		await settle();
		expect(warn).toHaveBeenCalledWith('preview restart failed', 'building preview window m0');
		expect(previewSwitch().checked).toBe(true);
	});

	it('does nothing on screen for changes while off', async () => {
		const { bridge } = mount();
		await fireEvent.input(slider('Opacity'), { target: { value: '0.3' } });
		vi.advanceTimersByTime(1000);
		await settle();
		expect(bridge.calls).toEqual([]);
	});
});

describe('style controls', () => {
	it('pulse on, off, on gives 1800, null, 1800 and shows the period only while on', async () => {
		const { props } = mount();
		const periods: (number | null)[] = [];
		for (let i = 0; i < 3; i++) {
			await fireEvent.click(box('Pulse'));
			periods.push(props.style.pulse_period_ms);
			expect(screen.queryByRole('slider', { name: 'Pulse period (ms)' }) !== null).toBe(props.style.pulse);
		}
		expect(periods).toEqual([1800, null, 1800]);
		await fireEvent.input(slider('Pulse period (ms)'), { target: { value: '2400' } });
		expect(props.style.pulse_period_ms).toBe(2400);
		expect(screen.getByText('2400ms')).toBeTruthy();
	});

	it('keeps a stored period when pulse is switched on', async () => {
		const { props } = mount({ pulse: false, pulse_period_ms: 900 });
		await fireEvent.click(box('Pulse'));
		expect(props.style.pulse_period_ms).toBe(900);
	});

	it('keeps the edges in the order they were chosen, in the list and the mini preview', async () => {
		const { props, view } = mount({ edges: [] });
		for (const edge of ['left', 'top', 'left', 'left', 'bottom']) await fireEvent.click(box(edge));
		expect(props.style.edges).toEqual(['top', 'left', 'bottom']);
		const bands = [...view.container.querySelectorAll('[data-edge]')].map((b) => b.getAttribute('data-edge'));
		expect(bands).toEqual(['top', 'left', 'bottom']);
	});

	it('hands the mini preview its four style variables', async () => {
		const { view } = mount({ color: '#ff0000', opacity: 0.45, size_px: 90, pulse: true, pulse_period_ms: 2200 });
		const mini = view.getByTestId('mini-preview');
		const vars = ['--c', '--o', '--s', '--period'].map((v) => mini.style.getPropertyValue(v));
		expect(vars).toEqual(['#ff0000', '0.45', '90px', '2200ms']);
		expect(mini.classList.contains('pulse')).toBe(true);
	});

	it('name colour: match glow colour toggles between null and the remembered colour', async () => {
		const { props } = mount({ name_position: 'ribbon', name_color: '#ffee88' });
		const match = () => box('Match glow color');
		expect(match().checked).toBe(false);
		expect(colour('Name color').value).toBe('#ffee88');

		await fireEvent.click(match());
		expect(props.style.name_color).toBeNull();
		expect(screen.queryByLabelText('Name color')).toBeNull();
		await fireEvent.click(match());
		expect(props.style.name_color).toBe('#ffee88');

		await fireEvent.input(colour('Name color'), { target: { value: '#112233' } });
		await fireEvent.click(match());
		await fireEvent.click(match());
		expect(props.style.name_color).toBe('#112233');

		// Hiding the rows leaves the colour as it is.
		await fireEvent.change(screen.getByRole('combobox', { name: 'Show reminder name' }), { target: { value: 'off' } });
		expect(screen.queryByRole('checkbox', { name: 'Match glow color' })).toBeNull();
		expect(props.style.name_color).toBe('#112233');
	});

	it('starts a style without a name colour from white', async () => {
		const { props } = mount({ name_position: 'corner-tl', name_color: null });
		await fireEvent.click(box('Match glow color'));
		expect(props.style.name_color).toBe('#ffffff');
	});

	it('lists the effects and name positions with their labels', () => {
		mount();
		const options = (name: string) =>
			[...(screen.getByRole('combobox', { name }) as HTMLSelectElement).options].map((o) => [o.value, o.text]);
		expect(options('Completion effect').map(([v]) => v)).toEqual(['none', 'flash', 'ripple', 'slide', 'dissolve', 'sparkle']);
		expect(options('Show reminder name')).toEqual([
			['off', 'Off'],
			['ribbon', 'Ribbon along edges'],
			['corner-tl', 'Top-left corner'],
			['corner-tr', 'Top-right corner'],
			['corner-bl', 'Bottom-left corner'],
			['corner-br', 'Bottom-right corner'],
			['edge-center', 'Centered on longest edge']
		]);
	});
});

describe('colour fields', () => {
	it('open the chooser from a button named by the row, which shows the colour', async () => {
		const { props } = mount({ color: '#ff0000' });
		const button = screen.getByRole('button', { name: 'Color' });
		const input = colour('Color');
		expect(input.tabIndex).toBe(-1);
		expect(button.title).toBe('#ff0000');
		let opened = 0;
		input.addEventListener('click', () => opened++);
		await fireEvent.click(button);
		expect(opened).toBe(1);
		await fireEvent.input(input, { target: { value: '#00ff00' } });
		expect(props.style.color).toBe('#00ff00');
		expect(button.title).toBe('#00ff00');
	});
});
