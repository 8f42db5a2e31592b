import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { Failure, deferred, fail, fakeBridge } from '$lib/testing.svelte';
import { createUpdates } from '$lib/stores';
import UpdatesSection from './UpdatesSection.svelte';

const NONE = { current_version: '0.1.0', latest_version: null, update_available: false, notes: null, pub_date: null };
const OFFER = { current_version: '0.1.0', latest_version: '0.2.0', update_available: true, notes: 'Faster glows.', pub_date: null };

const settle = () => new Promise((r) => setTimeout(r));
const checkButton = () => screen.getByRole('button', { name: /^(Check for updates|Checking…)$/ }) as HTMLButtonElement;

beforeEach(() => {
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
	cleanup();
	vi.restoreAllMocks();
	delete window.webkit;
});

describe('update status', () => {
	it.each([
		{ answer: NONE, status: 'up-to-date', error: null, text: "You're on the latest version." },
		{ answer: OFFER, status: 'available', error: null, text: null },
		{ answer: fail('error sending request', 'UpdateCheck'), status: 'error', error: 'error sending request', text: "Couldn't check for updates: error sending request" },
		{ answer: fail(''), status: 'error', error: '', text: "Couldn't check for updates." },
		{ answer: new Failure('Command check_for_updates not found'), status: 'error', error: 'Command check_for_updates not found', text: "Couldn't check for updates: Command check_for_updates not found" }
	])('goes idle → checking → $status', async ({ answer, status, error, text }) => {
		const updates = createUpdates();
		const reply = deferred();
		const bridge = fakeBridge({ check_for_updates: () => reply.promise.then(() => answer) });
		render(UpdatesSection, { props: { updates } });
		expect(get(updates).status).toBe('idle');
		expect(screen.getByText('App version').nextElementSibling?.textContent?.trim()).toBe('...');

		await fireEvent.click(checkButton());
		await fireEvent.click(checkButton());
		void updates.refresh();
		expect(get(updates)).toMatchObject({ status: 'checking', error: null, lastCheckedAt: null });
		expect(checkButton().textContent).toBe('Checking…');
		expect(checkButton().disabled).toBe(true);

		reply.resolve(null);
		await settle();
		expect(bridge.of('check_for_updates')).toHaveLength(1);
		expect(get(updates)).toMatchObject({ status, error });
		expect(get(updates).lastCheckedAt).toEqual(expect.any(Number));
		expect(checkButton().textContent).toBe('Check for updates');
		if (text) expect(screen.getByText(text)).toBeTruthy();
		if (status === 'error') expect(console.warn).toHaveBeenCalledWith('update check failed', error);

		// Every further check passes through checking again.
		bridge.answers.check_for_updates = NONE;
		await fireEvent.click(checkButton());
		await settle();
		expect(bridge.of('check_for_updates')).toHaveLength(2);
		expect(get(updates).status).toBe('up-to-date');
	});

	it('keeps the running version through a failed check', async () => {
		const updates = createUpdates();
		fakeBridge({ 'plugin:app|version': '0.1.0', check_for_updates: fail('the update check did not finish within 30 s', 'UpdateCheck') });
		render(UpdatesSection, { props: { updates } });
		await Promise.all([updates.loadVersion(), updates.refresh()]);
		await settle();
		expect(screen.getByText('App version').nextElementSibling?.textContent?.trim()).toBe('0.1.0');
		expect(screen.getByText("Couldn't check for updates: the update check did not finish within 30 s")).toBeTruthy();
	});

	it('says a build without updates has none, with no check button', async () => {
		const updates = createUpdates();
		const bridge = fakeBridge({
			'plugin:app|version': '0.1.0',
			check_for_updates: fail('Updates are not set up in this build.', 'UpdaterInit')
		});
		render(UpdatesSection, { props: { updates } });
		await Promise.all([updates.loadVersion(), updates.refresh()]);
		await settle();
		expect(get(updates)).toMatchObject({ status: 'not-set-up', error: null });
		expect(screen.getByText('Updates are not set up in this build.')).toBeTruthy();
		expect(screen.getByText('App version').nextElementSibling?.textContent?.trim()).toBe('0.1.0');
		expect(screen.queryByRole('button')).toBeNull();
		expect(console.warn).not.toHaveBeenCalled();
		expect(bridge.of('check_for_updates')).toHaveLength(1);
	});

	it('shows another initialisation failure as a failed check', async () => {
		const updates = createUpdates();
		fakeBridge({ check_for_updates: fail('The update public key is not valid base64', 'UpdaterInit') });
		render(UpdatesSection, { props: { updates } });
		await updates.refresh();
		await settle();
		expect(get(updates).status).toBe('error');
		expect(screen.getByText("Couldn't check for updates: The update public key is not valid base64")).toBeTruthy();
		expect(checkButton()).toBeTruthy();
	});

	it('offers the update with its notes and shows a failed installation', async () => {
		const updates = createUpdates();
		const install = deferred();
		const bridge = fakeBridge({ check_for_updates: OFFER, install_update: () => install.promise });
		render(UpdatesSection, { props: { updates } });
		await updates.refresh();
		await settle();
		expect(screen.getByText('App version').nextElementSibling?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
			'0.1.0 — 0.2.0 available'
		);
		expect(screen.getByText('0.2.0').tagName).toBe('STRONG');
		expect(screen.getByText('Release notes').tagName).toBe('SUMMARY');
		expect(screen.getByText('Faster glows.').tagName).toBe('PRE');

		await fireEvent.click(screen.getByRole('button', { name: 'Update and restart' }));
		const busy = screen.getByRole('button', { name: 'Updating…' }) as HTMLButtonElement;
		expect(busy.disabled).toBe(true);
		install.resolve(fail('Download request failed with status: 404', 'Install'));
		await settle();
		expect(screen.getByText('Update failed: Download request failed with status: 404')).toBeTruthy();
		expect((screen.getByRole('button', { name: 'Update and restart' }) as HTMLButtonElement).disabled).toBe(false);
		expect(bridge.of('install_update')).toHaveLength(1);
	});
});
