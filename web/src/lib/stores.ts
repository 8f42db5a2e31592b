// Values that several parts of the settings page read.
import { writable, type Readable } from 'svelte/store';
import { commands, errorMessage, logFailure, type ReminderWithStyle, type UpdateInfo } from './commands';
import { holding } from './handover';

export { theme } from './theme';

function createReminders() {
	const list = writable<ReminderWithStyle[]>([]);
	return {
		subscribe: list.subscribe,
		/** Replaces the list with the core's (oldest first); rejects when the listing fails. */
		async refresh(): Promise<void> {
			list.set(await commands.listReminders());
		},
		/** The list a page before this one had (see handover.ts). */
		restore(was: ReminderWithStyle[]): void {
			list.set(was);
		}
	};
}

export const reminders = createReminders();

export type UpdateState = 'idle' | 'checking' | 'available' | 'up-to-date' | 'error' | 'not-set-up';

/** The check's answer in a build that was given no update endpoint. */
export const UPDATES_NOT_SET_UP = 'Updates are not set up in this build.';

function notSetUp(err: unknown): boolean {
	return !!err && typeof err === 'object' && (err as { kind?: unknown }).kind === 'UpdaterInit' &&
		errorMessage(err) === UPDATES_NOT_SET_UP;
}

export interface UpdateStatus {
	info: UpdateInfo;
	status: UpdateState;
	error: string | null;
	lastCheckedAt: number | null;
}

const initialUpdates: UpdateStatus = {
	info: { current_version: '', latest_version: null, update_available: false, notes: null, pub_date: null },
	status: 'idle',
	error: null,
	lastCheckedAt: null
};

/** A fresh update status; the page uses the one `updates`. */
export function createUpdates() {
	const status = writable<UpdateStatus>(initialUpdates);
	let running = false;
	return {
		subscribe: status.subscribe,
		/** Runs one update check unless one is running; never rejects. */
		async refresh(): Promise<void> {
			if (running) return;
			running = true;
			holding('update check', true);
			status.update((s) => ({ ...s, status: 'checking', error: null }));
			try {
				const info = await commands.checkForUpdates();
				status.update((s) => ({
					...s,
					info,
					status: info.update_available ? 'available' : 'up-to-date',
					lastCheckedAt: Date.now()
				}));
			} catch (err) {
				if (notSetUp(err)) {
					status.update((s) => ({ ...s, status: 'not-set-up', error: null }));
					return;
				}
				logFailure('update check failed', err);
				status.update((s) => ({ ...s, status: 'error', error: errorMessage(err), lastCheckedAt: Date.now() }));
			} finally {
				running = false;
				holding('update check', false);
			}
		},
		/** The status a page before this one had (see handover.ts). */
		restore(was: UpdateStatus): void {
			status.set(was);
		},
		/** Fills in the running version at once, whatever the check does; never rejects. */
		async loadVersion(): Promise<void> {
			try {
				const version = await commands.appVersion();
				if (typeof version === 'string' && version !== '')
					status.update((s) => (s.info.current_version ? s : { ...s, info: { ...s.info, current_version: version } }));
			} catch (err) {
				logFailure('reading the version failed', err);
			}
		}
	};
}

export type UpdatesStore = Readable<UpdateStatus> & {
	refresh(): Promise<void>;
	loadVersion(): Promise<void>;
	restore(was: UpdateStatus): void;
};

export const updates: UpdatesStore = createUpdates();

const closeHandlers = new Set<() => void>();

/**
 * Runs `handler` each time the settings window is closed: the page stays loaded, hidden,
 * and the shell has stopped the on-screen preview. Returns the function that stops it.
 */
export function onWindowClosed(handler: () => void): () => void {
	closeHandlers.add(handler);
	return () => closeHandlers.delete(handler);
}

/** Tells every `onWindowClosed` handler; the page calls it on the shell's "settings:closed". */
export function windowClosed(): void {
	for (const handler of [...closeHandlers]) handler();
}
