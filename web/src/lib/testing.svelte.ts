// Test helpers: a recording stand-in for the shell's message handler, and reactive props.

export interface Call {
	cmd: string;
	args: Record<string, unknown>;
}

/** An answer that makes the command fail with this rejection value. */
export class Failure {
	constructor(readonly value: unknown) {}
}

export const fail = (message: string, kind = 'error') => new Failure({ kind, message });

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/**
 * Installs a fake `window.webkit.messageHandlers.vorlix` that records every call and answers
 * like the core: the result as JSON text, or an Error whose message is the rejection's JSON.
 * An answer may be a value, a Failure, a promise or a function of the arguments; commands
 * without an answer give null. `answers` can be changed while a test runs.
 */
export function fakeBridge(answers: Record<string, Answer> = {}) {
	const calls: Call[] = [];
	window.webkit = {
		messageHandlers: {
			vorlix: {
				async postMessage(text: string) {
					const { cmd, args } = JSON.parse(text) as Call;
					calls.push({ cmd, args });
					const answer = answers[cmd];
					const value = await (typeof answer === 'function' ? answer(args) : answer);
					if (value instanceof Failure) throw new Error(JSON.stringify(value.value));
					return JSON.stringify(value ?? null);
				}
			}
		}
	};
	return {
		answers,
		calls,
		/** The calls of one command, in order. */
		of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
		names: () => calls.map((c) => c.cmd)
	};
}

/** Delivers an event as the core does. */
export function emitEvent(event: string, payload: unknown) {
	window.__vorlixShell!.dispatch(event, JSON.stringify(payload));
}

/** A promise with its settlers, for answers that arrive when the test says so. */
export function deferred<T = unknown>() {
	let resolve!: (v: T) => void;
	const promise = new Promise<T>((r) => (resolve = r));
	return { promise, resolve };
}

/** Props whose members a component can bind to: writes land in the returned object. */
export function bindable<T extends Record<string, unknown>>(initial: T): T {
	const props = $state(initial);
	return props;
}
