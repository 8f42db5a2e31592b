import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { deferred, emitEvent, fail, fakeBridge } from '$lib/testing.svelte';
import UndoToast from './UndoToast.svelte';

beforeEach(() => {
	vi.useFakeTimers();
});

afterEach(() => {
	cleanup();
	vi.useRealTimers();
	delete window.webkit;
});

async function settle() {
	for (let i = 0; i < 30; i++) await Promise.resolve();
}

async function mount(grace: unknown) {
	const bridge = fakeBridge({ get_setting: grace, 'plugin:event|listen': null });
	render(UndoToast);
	await settle();
	return bridge;
}

async function after(ms: number) {
	vi.advanceTimersByTime(ms);
	await settle();
}

const offer = () => screen.queryByRole('button');

describe('UndoToast', () => {
	it.each([
		{ grace: 5, start: 'Undo (5s)' },
		{ grace: '3', start: 'Undo (3s)' },
		{ grace: 2.5, start: 'Undo (2.5s)' },
		{ grace: null, start: 'Undo (10s)' },
		{ grace: 0, start: 'Undo (10s)' },
		{ grace: -4, start: 'Undo (10s)' },
		{ grace: 'soon', start: 'Undo (10s)' },
		{ grace: fail('database is locked'), start: 'Undo (10s)' }
	])('counts down from the grace period read at start ($grace)', async ({ grace, start }) => {
		const bridge = await mount(grace);
		expect(bridge.of('get_setting')[0].args).toEqual({ key: 'undo_grace_seconds' });
		expect(bridge.names()).toEqual(['get_setting', 'plugin:event|listen']);
		expect(offer()).toBeNull();
		emitEvent('overlay:dismissed', { firing_id: 4, method: 'shortcut' });
		await settle();
		expect(offer()?.textContent).toBe(`Reminder dismissed ${start}`);
	});

	it('counts down, hides at 0, ignores timeouts and restarts on a second dismissal', async () => {
		await mount(3);
		emitEvent('overlay:dismissed', { firing_id: 1, method: 'timeout' });
		await settle();
		expect(offer()).toBeNull();

		emitEvent('overlay:dismissed', { firing_id: 2, method: 'tray' });
		await after(1100);
		expect(offer()?.textContent).toContain('Undo (2s)');
		emitEvent('overlay:dismissed', { firing_id: 3, method: 'timeout' });
		await after(100);
		expect(offer()?.textContent).toContain('Undo (2s)');

		emitEvent('overlay:dismissed', { firing_id: 4, method: 'shortcut' });
		await after(100);
		expect(offer()?.textContent).toContain('Undo (3s)');
		await after(2800);
		expect(offer()?.textContent).toContain('Undo (1s)');
		await after(200);
		expect(offer()).toBeNull();
	});

	it.each([
		{ answer: null, what: 'succeeds' },
		{ answer: fail('firing 4 not found'), what: 'fails' }
	])('undoes once and hides when the undo $what', async ({ answer }) => {
		const bridge = await mount(10);
		const reply = deferred();
		bridge.answers.undo_last_dismiss = reply.promise;
		emitEvent('overlay:dismissed', { firing_id: 4, method: 'shortcut' });
		await settle();
		await fireEvent.click(offer()!);
		expect(offer()?.textContent).toBe('Reminder dismissed Undoing…');
		expect((offer() as HTMLButtonElement).disabled).toBe(true);
		await fireEvent.click(offer()!);
		reply.resolve(answer);
		await settle();
		expect(offer()).toBeNull();
		expect(bridge.of('undo_last_dismiss')).toHaveLength(1);
		// The countdown stopped with it: a new dismissal starts from the full period.
		emitEvent('overlay:dismissed', { firing_id: 5, method: 'shortcut' });
		await settle();
		expect(offer()?.textContent).toContain('Undo (10s)');
	});

	it('never offers anything when the subscription is refused, and unsubscribes when it goes away', async () => {
		fakeBridge({ 'plugin:event|listen': fail('not allowed') });
		render(UndoToast);
		await settle();
		emitEvent('overlay:dismissed', { firing_id: 1, method: 'shortcut' });
		await settle();
		expect(offer()).toBeNull();
		cleanup();

		const bridge = await mount(10);
		cleanup();
		await settle();
		expect(bridge.names()).toEqual(['get_setting', 'plugin:event|listen', 'plugin:event|unlisten']);
	});
});
