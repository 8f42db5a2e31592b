// The settings page handed to the core and back. The shell now and then gives the hidden
// page's window a new view (a fresh web process); before that it asks the page for what it
// shows, and the new page takes that instead of running its start-up again. A page that holds
// anything a person has not saved or finished (an open editor, a recording, a running check,
// an undo offer) answers null, and the shell leaves it where it is.

const holders = new Map<string, boolean>();

/** Notes whether a part of the page holds something unfinished now. */
export function holding(part: string, busy: boolean): void {
	if (busy) holders.set(part, true);
	else holders.delete(part);
}

/** Whether any part of the page holds something unfinished. */
export function holdsAnything(): boolean {
	return holders.size > 0;
}

declare global {
	interface Window {
		/** What the page before this one handed over (set by the shell before the page's scripts). */
		__vorlixRestore?: unknown;
	}
}

/** What the page before this one handed over, once; undefined on a first start. */
export function takeHandedOver<T>(): T | undefined {
	if (typeof window === 'undefined' || window.__vorlixRestore === undefined) return undefined;
	const state = window.__vorlixRestore as T;
	delete window.__vorlixRestore;
	return state;
}
