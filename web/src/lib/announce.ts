// What the page tells a screen-reader user happened ("Saved", "Deleted", a failure, the
// undo offer): one polite live region on the page shows the latest message.
import { writable } from 'svelte/store';

export const announcement = writable('');

let pending: ReturnType<typeof setTimeout> | undefined;

/** Says `text` once; the same text said again is announced again. */
export function announce(text: string) {
	clearTimeout(pending);
	announcement.set('');
	// A region whose text changes from empty is read out even when the text repeats.
	pending = setTimeout(() => announcement.set(text), 50);
}
