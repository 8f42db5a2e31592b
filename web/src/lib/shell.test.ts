import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { holding, holdsAnything, takeHandedOver } from './handover';
import { emit, emitTo, invoke, listen, onHandOver, type ShellEvent } from './shell';

interface Message {
	cmd: string;
	args: Record<string, unknown>;
}

type Reply = { ok: string } | { err: string };

// Behaves like WebKit's script message handler with reply: postMessage takes a
// string and returns a promise that resolves with the core's JSON text, or
// rejects with an Error whose message is the rejection value's JSON text.
function installBridge(reply: (msg: Message) => Reply = () => ({ ok: 'null' })) {
	const sent: Message[] = [];
	const raw: unknown[] = [];
	window.webkit = {
		messageHandlers: {
			vorlix: {
				postMessage(text: string) {
					raw.push(text);
					const msg = JSON.parse(text) as Message;
					sent.push(msg);
					const r = reply(msg);
					return 'ok' in r ? Promise.resolve(r.ok) : Promise.reject(new Error(r.err));
				}
			}
		}
	};
	return { sent, raw };
}

function deliver(event: string, payloadJson: string, ids?: number[]) {
	window.__vorlixShell!.dispatch(event, payloadJson, ids);
}

afterEach(() => {
	delete window.webkit;
	vi.restoreAllMocks();
});

describe('invoke', () => {
	it('posts {cmd, args} as one JSON string, with empty args by default', async () => {
		const { sent, raw } = installBridge();
		await invoke('get_setting', { key: 'theme' });
		await invoke('list_reminders');
		expect(raw.every((t) => typeof t === 'string')).toBe(true);
		expect(sent).toEqual([
			{ cmd: 'get_setting', args: { key: 'theme' } },
			{ cmd: 'list_reminders', args: {} }
		]);
	});

	it.each([
		['"dark"', 'dark'],
		['{"id":7,"edges":["top","left"]}', { id: 7, edges: ['top', 'left'] }],
		['null', null],
		['0', 0]
	])('resolves with the parsed result of %s', async (text, expected) => {
		installBridge(() => ({ ok: text }));
		await expect(invoke('x')).resolves.toEqual(expected);
	});

	it.each([
		['a command error record', '{"kind":"database","message":"locked"}', { kind: 'database', message: 'locked' }],
		['a plain string', '"not permitted"', 'not permitted'],
		['a message that is not JSON', 'Unhandled rejection <x>', 'Unhandled rejection <x>']
	])('rejects with %s', async (_, message, expected) => {
		installBridge(() => ({ err: message }));
		await expect(invoke('x')).rejects.toEqual(expected);
	});

	it.each([
		['no webkit object', () => delete window.webkit],
		['no vorlix handler', () => (window.webkit = { messageHandlers: {} })]
	])('rejects with "command bridge unavailable" when there is %s', async (_, setup) => {
		setup();
		await expect(invoke('x')).rejects.toBe('command bridge unavailable');
	});
});

describe('emit', () => {
	it.each([
		[() => emit('overlay:dismissed', { id: 3 }), { cmd: 'plugin:event|emit', args: { event: 'overlay:dismissed', payload: { id: 3 } } }],
		[
			() => emitTo('overlay-5', 'overlay:dismiss-begin', 'fade'),
			{ cmd: 'plugin:event|emit_to', args: { target: 'overlay-5', event: 'overlay:dismiss-begin', payload: 'fade' } }
		]
	])('encodes the call (%#)', async (call, expected) => {
		const { sent } = installBridge();
		await call();
		expect(sent).toEqual([expected]);
	});
});

describe('listen', () => {
	let bridge: ReturnType<typeof installBridge>;
	beforeEach(() => {
		bridge = installBridge();
	});

	it('registers with the core, delivers, and stops after unlisten', async () => {
		const got: ShellEvent<unknown>[] = [];
		const unlisten = await listen('overlay:dismiss-begin', (e) => got.push(e));
		const [{ args }] = bridge.sent;
		expect(bridge.sent[0].cmd).toBe('plugin:event|listen');
		expect(args.event).toBe('overlay:dismiss-begin');
		const id = args.handler as number;
		expect(typeof id).toBe('number');

		deliver('overlay:dismiss-begin', '{"effect":"ripple"}');
		deliver('overlay:dismiss-begin', 'not json');
		deliver('overlay:dismissed', '1');
		expect(got).toEqual([
			{ event: 'overlay:dismiss-begin', id, payload: { effect: 'ripple' } },
			{ event: 'overlay:dismiss-begin', id, payload: 'not json' }
		]);

		await unlisten();
		expect(bridge.sent[1]).toEqual({
			cmd: 'plugin:event|unlisten',
			args: { event: 'overlay:dismiss-begin', eventId: id }
		});
		deliver('overlay:dismiss-begin', '2');
		expect(got).toHaveLength(2);

		await unlisten();
		expect(bridge.sent).toHaveLength(2);
	});

	it('delivers only to the handlers named by ids', async () => {
		const a = vi.fn();
		const b = vi.fn();
		const offA = await listen('e', a);
		const offB = await listen('e', b);
		const idB = bridge.sent[1].args.handler as number;

		deliver('e', '1', [idB]);
		expect(a).not.toHaveBeenCalled();
		expect(b).toHaveBeenCalledOnce();
		deliver('e', '1');
		expect(a).toHaveBeenCalledOnce();
		expect(b).toHaveBeenCalledTimes(2);
		await offA();
		await offB();
	});

	it('keeps delivering when one handler throws', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const after = vi.fn();
		const offBad = await listen('e', () => {
			throw new Error('boom');
		});
		const offGood = await listen('e', after);

		deliver('e', '{}');
		expect(after).toHaveBeenCalledOnce();
		expect(error).toHaveBeenCalled();
		await offBad();
		await offGood();
	});

	it('drops the handler when the core refuses the subscription', async () => {
		installBridge(() => ({ err: '{"kind":"permission","message":"denied"}' }));
		const handler = vi.fn();
		await expect(listen('e', handler)).rejects.toEqual({ kind: 'permission', message: 'denied' });
		deliver('e', '1');
		expect(handler).not.toHaveBeenCalled();
	});
});

describe('replaceAddress', () => {
	it('declines while no page takes a new address, so the shell loads the page instead', () => {
		expect(window.__vorlixShell!.replaceAddress('/overlay/?edges=top')).toBe(false);
	});
});

describe('handOver', () => {
	it('gives what the page hands over as JSON, and null while a part of it holds something or none takes it', () => {
		expect(window.__vorlixShell!.handOver()).toBeNull();
		const stop = onHandOver(() => (holdsAnything() ? null : { scrollY: 40, list: [1, 2] }));
		expect(JSON.parse(window.__vorlixShell!.handOver()!)).toEqual({ scrollY: 40, list: [1, 2] });
		holding('editor', true);
		expect(window.__vorlixShell!.handOver()).toBeNull();
		holding('editor', false);
		expect(window.__vorlixShell!.handOver()).not.toBeNull();
		stop();
		expect(window.__vorlixShell!.handOver()).toBeNull();
	});

	it('lets the next page take what was handed over once', () => {
		window.__vorlixRestore = { scrollY: 40 };
		expect(takeHandedOver()).toEqual({ scrollY: 40 });
		expect(takeHandedOver()).toBeUndefined();
	});
});
