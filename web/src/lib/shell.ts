// Command bridge and event interface between the pages and the shell.
//
// Calls travel as one JSON text {cmd, args} through WebKit's script message
// handler "vorlix", whose postMessage returns a promise (a message with reply).
// The core resolves it with the result as JSON text, or rejects it with an
// Error whose message is the rejection value as JSON text. Events come the
// other way: the core calls window.__vorlixShell.dispatch.

/** Rejection value of a failed command. */
export interface CommandError {
	kind: string;
	message: string;
}

/** What an event handler receives. */
export interface ShellEvent<T> {
	event: string;
	/** The id under which the handler was registered. */
	id: number;
	payload: T;
}

export type EventHandler<T> = (e: ShellEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

/** The global entry point through which the core delivers events. */
export interface ShellDispatcher {
	dispatch(event: string, payloadJson: string, ids?: number[]): void;
	/** Gives the page a new query without a load; false when the page does not take one or the path differs. */
	replaceAddress(path: string): boolean;
	/** What the page shows, as JSON text, for the page that replaces it; null while it holds anything unfinished. */
	handOver(): string | null;
}

interface MessageHandler {
	postMessage(text: string): Promise<unknown>;
}

declare global {
	interface Window {
		webkit?: { messageHandlers?: { vorlix?: MessageHandler } };
		__vorlixShell?: ShellDispatcher;
		/** A still glow page's hand-over of its dismissal (see the overlay page). */
		__vorlixGlow?: { dismiss(phaseMs: number, fade: number): Promise<boolean> };
	}
}

export const BRIDGE_UNAVAILABLE = 'command bridge unavailable';

function parseOr(text: string): unknown {
	try {
		return JSON.parse(text);
	} catch {
		return text;
	}
}

// WebKit turns the core's rejection into an Error; its message carries the value.
function decodeRejection(reason: unknown): unknown {
	return reason instanceof Error ? parseOr(reason.message) : reason;
}

/**
 * Calls a command of the core. Rejects with the command's error value (usually
 * a CommandError, sometimes a plain string), or with BRIDGE_UNAVAILABLE when
 * the page does not run inside the shell.
 */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	const handler = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.vorlix;
	if (!handler) return Promise.reject(BRIDGE_UNAVAILABLE);
	let reply: Promise<unknown>;
	try {
		reply = Promise.resolve(handler.postMessage(JSON.stringify({ cmd, args })));
	} catch (err) {
		return Promise.reject(decodeRejection(err));
	}
	return reply.then(
		(text) => (typeof text === 'string' ? JSON.parse(text) : text) as T,
		(err: unknown) => Promise.reject(decodeRejection(err))
	);
}

interface Listener {
	event: string;
	handler: EventHandler<unknown>;
}

const listeners = new Map<number, Listener>();
let nextId = 1;

/**
 * Subscribes to an event. The handler is registered before the core is told,
 * so nothing delivered right after the subscription is lost; a refused
 * subscription is rolled back. The returned function unsubscribes (once).
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
	const id = nextId++;
	listeners.set(id, { event, handler: handler as EventHandler<unknown> });
	try {
		await invoke('plugin:event|listen', { event, handler: id });
	} catch (err) {
		listeners.delete(id);
		throw err;
	}
	return async () => {
		if (!listeners.delete(id)) return;
		await invoke('plugin:event|unlisten', { event, eventId: id });
	};
}

/** Sends an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
	return invoke('plugin:event|emit', { event, payload });
}

/** Sends an event to the window with the given label. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
	return invoke('plugin:event|emit_to', { target, event, payload });
}

function dispatch(event: string, payloadJson: string, ids?: number[]): void {
	const payload = parseOr(payloadJson);
	// Iterate a snapshot so handlers added during delivery wait for the next
	// event, and skip those that an earlier handler has just removed.
	for (const [id, entry] of [...listeners]) {
		if (entry.event !== event || (ids && !ids.includes(id))) continue;
		if (!listeners.has(id)) continue;
		try {
			entry.handler({ event, id, payload });
		} catch (err) {
			console.error(`handler for "${event}" failed:`, err);
		}
	}
}

let addressHandler: (() => void) | undefined;

/**
 * Lets the page take a new query in place: the shell then changes the address and calls the
 * handler instead of loading the page again. Returns the function that stops it.
 */
export function onAddressReplaced(handler: () => void): () => void {
	addressHandler = handler;
	return () => {
		if (addressHandler === handler) addressHandler = undefined;
	};
}

function replaceAddress(path: string): boolean {
	const handler = addressHandler;
	if (!handler) return false;
	const next = new URL(path, window.location.href);
	// Only a new query for this very page: custom schemes have an opaque origin, so compare
	// what makes one, and another page has to load.
	const here = window.location;
	if (next.protocol !== here.protocol || next.host !== here.host || next.pathname !== here.pathname) return false;
	window.history.replaceState(null, '', next.href);
	handler();
	return true;
}

let handOverHandler: (() => unknown) | undefined;

/**
 * Lets the page hand what it shows to the page that replaces it: `handler` gives it (any JSON
 * value), or null while the page holds anything unfinished. Returns the function that stops it.
 */
export function onHandOver(handler: () => unknown): () => void {
	handOverHandler = handler;
	return () => {
		if (handOverHandler === handler) handOverHandler = undefined;
	};
}

function handOver(): string | null {
	const state = handOverHandler?.();
	return state === undefined || state === null ? null : JSON.stringify(state);
}

if (typeof window !== 'undefined' && !window.__vorlixShell) {
	window.__vorlixShell = { dispatch, replaceAddress, handOver };
}

/**
 * Subscribes for as long as the caller keeps it: the returned function ends the
 * subscription, also when called before the core has taken it. A refused subscription
 * delivers nothing.
 */
export function listenWhile<T>(event: string, handler: EventHandler<T>): () => void {
	let off: UnlistenFn | undefined;
	let gone = false;
	listen<T>(event, handler).then(
		(unlisten) => {
			if (gone) void unlisten().catch(() => {});
			else off = unlisten;
		},
		() => {}
	);
	return () => {
		gone = true;
		void off?.().catch(() => {});
	};
}
