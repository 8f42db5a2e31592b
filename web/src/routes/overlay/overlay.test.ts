import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { ribbonText } from '$lib/overlay';
import OverlayPage from './+page.svelte';

interface Message {
	cmd: string;
	args: Record<string, unknown>;
}

// Stands in for WebKit's "vorlix" message handler: answers every call with
// null, or refuses the subscription when asked to.
function installBridge({ refuseListen = false } = {}) {
	const sent: Message[] = [];
	window.webkit = {
		messageHandlers: {
			vorlix: {
				postMessage(text: string) {
					const msg = JSON.parse(text) as Message;
					sent.push(msg);
					if (refuseListen && msg.cmd === 'plugin:event|listen')
						return Promise.reject(new Error('{"kind":"permission","message":"denied"}'));
					return Promise.resolve('null');
				}
			}
		}
	};
	return sent;
}

// Animation frames run only when a test says so.
let frames: FrameRequestCallback[] = [];
function runFrames() {
	const due = frames;
	frames = [];
	for (const cb of due) cb(0);
	flushSync();
}

function setViewport(width: number, height: number) {
	Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
	Object.defineProperty(window, 'innerHeight', { configurable: true, value: height });
}

function open(query: string) {
	window.history.replaceState(null, '', `/overlay/?${query}`);
	const { container, unmount } = render(OverlayPage);
	const root = container.querySelector<HTMLElement>('.root')!;
	return { container, root, unmount };
}

// Delivers the event the way the core does: to the handler id the page registered.
function dismissBegin(sent: Message[], firingId = 7) {
	const listen = sent.find((m) => m.cmd === 'plugin:event|listen' && m.args.event === 'overlay:dismiss-begin');
	expect(listen).toBeDefined();
	window.__vorlixShell!.dispatch('overlay:dismiss-begin', JSON.stringify({ firing_id: firingId }), [
		listen!.args.handler as number
	]);
	flushSync();
}

// Class lists without the style-scoping class the compiler adds.
const classesOf = (els: Iterable<Element>) =>
	[...els].map((el) => [...el.classList].filter((c) => !c.startsWith('svelte-')).join(' '));

beforeEach(() => {
	frames = [];
	vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
	vi.stubGlobal('cancelAnimationFrame', () => {});
	setViewport(1920, 1080);
});

afterEach(() => {
	cleanup();
	delete window.webkit;
	vi.unstubAllGlobals();
});

describe('bands', () => {
	it.each([
		['no edges key', 'color=red', []],
		['an empty edge list', 'edges=', []],
		['edges that are not JSON', 'edges=%5Btop', ['glow glow-top']],
		['edges in their given order', 'edges=%5B%22left%22%2C%22top%22%2C%22bottom%22%5D', ['glow glow-left', 'glow glow-top', 'glow glow-bottom']],
		['an unknown edge', 'edges=%5B%22right%22%2C%22middle%22%5D', ['glow glow-right', 'glow glow-middle']]
	])('%s', (_, query, expected) => {
		installBridge();
		const { root } = open(query);
		expect(classesOf(root.querySelectorAll('.glow'))).toEqual(expected);
	});
});

describe('root layer', () => {
	const styleOf = (root: HTMLElement) =>
		['--color', '--size', '--opacity', '--period', '--fade-in', '--fade-out'].map((p) => root.style.getPropertyValue(p));

	it('carries the style as custom properties and fades in on the first frame', () => {
		installBridge();
		const { root } = open(
			'color=%23ff8800&size=64&opacity=0.450&edges=%5B%22top%22%5D&pulse=1&pulse_ms=900&fade_in_ms=300&fade_out_ms=500'
		);
		expect(styleOf(root)).toEqual(['#ff8800', '64px', '0.45', '900ms', '300ms', '500ms']);
		expect(root.classList.contains('pulsing')).toBe(true);
		expect(root.classList.contains('mounted')).toBe(false);
		expect(root.dataset.effect).toBe('');

		runFrames();
		expect(root.classList.contains('mounted')).toBe(true);
		expect(root.classList.contains('dismissing')).toBe(false);
	});

	it('uses the default style for an empty query', () => {
		installBridge();
		const { root } = open('');
		expect(root.className).not.toContain('pulsing');
		expect(styleOf(root)).toEqual(['#8AB4F8', '120px', '0.6', '1800ms', '250ms', '250ms']);
	});

	// Text after a ";" would be further declarations if the values were pasted into style text.
	it.each([
		['color', 'red;display:none;--size:1px'],
		['color', 'red}.root{display:none'],
		['name_color', 'white;visibility:hidden']
	])('a %s of %j adds no declaration of its own', (key, value) => {
		installBridge();
		const { root } = open(
			`size=64&edges=%5B%22top%22%5D&name=Walk&name_position=corner-tl&${key}=${encodeURIComponent(value)}`
		);
		const layer = root.querySelector<HTMLElement>('.name-layer')!;
		const declared = (el: HTMLElement) => Array.from({ length: el.style.length }, (_, i) => el.style.item(i)).sort();
		expect(declared(root)).toEqual(['--color', '--fade-in', '--fade-out', '--opacity', '--period', '--size']);
		expect(declared(layer)).toEqual(['--name-color']);
		expect(root.style.getPropertyValue('--size')).toBe('64px');
		expect(root.style.display).toBe('');
		expect(layer.style.visibility).toBe('');
	});

	it('holds the dissolve filter in a hidden SVG', () => {
		installBridge();
		const { container } = open('');
		const svg = container.querySelector('svg')!;
		expect(svg.getAttribute('aria-hidden')).toBe('true');
		expect(svg.getAttribute('focusable')).toBe('false');
		const filter = svg.querySelector('filter#dissolve-filter')!;
		expect(['x', 'y', 'width', 'height'].map((a) => filter.getAttribute(a))).toEqual(['-20%', '-20%', '140%', '140%']);
		const displace = filter.querySelector('#dissolve-displace')!;
		const fade = filter.querySelector('#dissolve-fade')!;
		expect(displace.parentElement!.getAttribute('scale')).toBe('0');
		expect(fade.parentElement!.getAttribute('tableValues')).toBe('1 1 1 1');
		for (const anim of [displace, fade]) {
			expect(anim.getAttribute('begin')).toBe('indefinite');
			expect(anim.getAttribute('dur')).toBe('700ms');
			expect(anim.getAttribute('fill')).toBe('freeze');
		}
		expect([displace.getAttribute('attributeName'), displace.getAttribute('to')]).toEqual(['scale', '220']);
		expect([fade.getAttribute('attributeName'), fade.getAttribute('to')]).toEqual(['tableValues', '1 0.5 0 0']);
	});
});

describe('name layer', () => {
	const TOP_LEFT = 'edges=%5B%22left%22%2C%22top%22%5D';

	it.each([
		['ribbon along the glowing edges only', `${TOP_LEFT}&name=Water&name_position=ribbon`, [1920, 1080], ['label ribbon ribbon-top', 'label ribbon ribbon-left']],
		['edge-center on a landscape window', `${TOP_LEFT}&name=Water&name_position=edge-center`, [1920, 1080], ['label edge-center edge-center-top']],
		['edge-center on a portrait window', `${TOP_LEFT}&name=Water&name_position=edge-center`, [1080, 1920], ['label edge-center edge-center-left']],
		['edge-center without edges', 'name=Water&name_position=edge-center', [1080, 1920], ['label edge-center edge-center-top']],
		['a corner', `${TOP_LEFT}&name=Water&name_position=corner-br`, [1920, 1080], ['label corner corner-br']],
		['no position', `${TOP_LEFT}&name=Water`, [1920, 1080], null],
		['position off', `${TOP_LEFT}&name=Water&name_position=off`, [1920, 1080], null],
		['an empty name', `${TOP_LEFT}&name=&name_position=corner-tl`, [1920, 1080], null]
	] as const)('%s', (_, query, [w, h], expected) => {
		installBridge();
		setViewport(w, h);
		const { root } = open(query);
		const layer = root.querySelector<HTMLElement>('.name-layer');
		if (expected === null) {
			expect(layer).toBeNull();
			return;
		}
		expect(classesOf(layer!.children)).toEqual(expected);
	});

	it('repeats the name in every ribbon', () => {
		installBridge();
		const { root } = open('edges=%5B%22bottom%22%2C%22right%22%5D&name=Tea+%F0%9F%8D%B5&name_position=ribbon');
		const ribbons = [...root.querySelectorAll('.ribbon')];
		expect(classesOf(ribbons)).toEqual(['label ribbon ribbon-bottom', 'label ribbon ribbon-right']);
		for (const r of ribbons) expect(r.textContent).toBe(ribbonText('Tea 🍵'));
	});

	it.each([
		['name_color=', '#123456'],
		['name_color=white', 'white']
	])('with %s the name is drawn in %s', (extra, colour) => {
		installBridge();
		const { root } = open(`color=%23123456&name=Walk&name_position=corner-tl&${extra}`);
		const layer = root.querySelector<HTMLElement>('.name-layer')!;
		expect(layer.style.getPropertyValue('--name-color')).toBe(colour);
		expect(layer.textContent).toBe('Walk');
	});
});

describe('dismissal', () => {
	const EDGES = 'edges=%5B%22top%22%2C%22left%22%5D&name=Stretch&name_position=corner-tl';

	it.each([
		['none', 'none', []],
		['flash', 'flash', ['effect effect-flash']],
		['ripple', 'ripple', ['effect effect-ripple']],
		['slide', 'slide', []],
		['dissolve', 'dissolve', []],
		['sparkle', 'sparkle', ['sparkle']],
		['explode', 'none', []]
	])('effect %s plays as %s', (effect, shown, extra) => {
		const sent = installBridge();
		const { root } = open(`${EDGES}&effect=${effect}`);
		runFrames();
		const before = classesOf(root.children);
		expect(root.querySelector('.effect, .sparkle')).toBeNull();

		dismissBegin(sent);
		expect(root.classList.contains('dismissing')).toBe(true);
		expect(root.dataset.effect).toBe(shown);
		// Bands and name stay; the effect joins them at the end.
		expect(classesOf(root.children)).toEqual([...before, ...extra]);

		// A repeated event adds nothing.
		dismissBegin(sent);
		expect(classesOf(root.children)).toEqual([...before, ...extra]);
		expect(root.classList.contains('dismissing')).toBe(true);
	});

	it('scatters twelve sparks, 50 ms apart, around the corners', () => {
		const sent = installBridge();
		const { root } = open('effect=sparkle');
		dismissBegin(sent, 0);
		const sparks = [...root.querySelectorAll<HTMLElement>('.sparkle > .spark')];
		expect(sparks.map((s) => s.style.animationDelay)).toEqual(Array.from({ length: 12 }, (_, n) => `${n * 50}ms`));
		expect(sparks.map((s) => [s.style.left, s.style.top, s.style.width, s.style.getPropertyValue('--rotation')])[11]).toEqual(
			['89%', '80%', '28px', '60deg']
		);
		expect(sparks.every((s) => s.querySelector('.star'))).toBe(true);
	});

	it('starts the dissolve animations on the frame after the event, again on a repeat', () => {
		const sent = installBridge();
		const { container } = open('edges=%5B%22top%22%5D&effect=dissolve');
		runFrames();
		const begun: string[] = [];
		for (const id of ['dissolve-displace', 'dissolve-fade']) {
			const el = container.querySelector(`#${id}`) as SVGAnimationElement;
			el.beginElement = () => begun.push(id);
		}

		dismissBegin(sent);
		expect(begun).toEqual([]);
		runFrames();
		expect(begun.sort()).toEqual(['dissolve-displace', 'dissolve-fade']);

		dismissBegin(sent);
		runFrames();
		expect(begun).toHaveLength(4);
	});

	it('ignores the events of other handlers', () => {
		const sent = installBridge();
		const { root } = open('effect=flash');
		const listen = sent.find((m) => m.cmd === 'plugin:event|listen')!;
		window.__vorlixShell!.dispatch('overlay:dismiss-begin', '{"firing_id":1}', [(listen.args.handler as number) + 1000]);
		window.__vorlixShell!.dispatch('overlay:dismissed', '{"firing_id":1,"method":"tray"}');
		flushSync();
		expect(root.classList.contains('dismissing')).toBe(false);
	});

	it('stays as it is when the subscription is refused', async () => {
		const sent = installBridge({ refuseListen: true });
		const { root } = open('effect=flash');
		expect(sent.map((m) => m.cmd)).toEqual(['plugin:event|listen']);
		// Let the refusal come back and the registration be rolled back.
		await new Promise((resolve) => setTimeout(resolve, 0));
		window.__vorlixShell!.dispatch('overlay:dismiss-begin', '{"firing_id":1}');
		flushSync();
		runFrames();
		expect(root.classList.contains('mounted')).toBe(true);
		expect(root.classList.contains('dismissing')).toBe(false);
	});

	it('removes its subscription when destroyed', async () => {
		const sent = installBridge();
		const { unmount } = open('');
		const listen = sent.find((m) => m.cmd === 'plugin:event|listen')!;
		// Let the subscription settle before the page goes away.
		await new Promise((resolve) => setTimeout(resolve, 0));
		unmount();
		await vi.waitFor(() =>
			expect(sent).toContainEqual({
				cmd: 'plugin:event|unlisten',
				args: { event: 'overlay:dismiss-begin', eventId: listen.args.handler }
			})
		);
	});

	it('removes a subscription that completes after the page is gone', async () => {
		const sent = installBridge();
		const { unmount } = open('');
		unmount();
		await vi.waitFor(() => expect(sent.map((m) => m.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']));
	});
});

describe('a new address in place', () => {
	it('draws the new glow and subscribes again, without a page load', async () => {
		const sent = installBridge();
		const { container } = open('color=red&edges=%5B%22top%22%5D&effect=flash');
		await new Promise((r) => setTimeout(r, 0));
		const first = sent.filter((m) => m.cmd === 'plugin:event|listen');
		expect(first).toHaveLength(1);

		expect(window.__vorlixShell!.replaceAddress('/overlay/?color=blue&edges=%5B%22left%22%5D&effect=ripple')).toBe(true);
		expect(window.location.search).toBe('?color=blue&edges=%5B%22left%22%5D&effect=ripple');
		const root = container.querySelector<HTMLElement>('.root')!;
		expect(classesOf(root.querySelectorAll('.glow'))).toEqual(['glow glow-left']);
		expect(root.style.getPropertyValue('--color')).toBe('blue');
		// A fresh glow: it fades in again on its first frame.
		expect(root.classList.contains('mounted')).toBe(false);
		runFrames();
		expect(root.classList.contains('mounted')).toBe(true);

		await new Promise((r) => setTimeout(r, 0));
		const listens = sent.filter((m) => m.cmd === 'plugin:event|listen');
		expect(listens).toHaveLength(2);
		expect(sent.some((m) => m.cmd === 'plugin:event|unlisten' && m.args.eventId === first[0].args.handler)).toBe(true);
		// The new subscription plays the new glow's effect.
		window.__vorlixShell!.dispatch('overlay:dismiss-begin', '{"firing_id":3}', [listens[1].args.handler as number]);
		flushSync();
		expect(classesOf(root.querySelectorAll('.effect'))).toEqual(['effect effect-ripple']);
	});

	it('refuses another scheme, host or page and keeps the glow', () => {
		installBridge();
		const { container } = open('color=red&edges=%5B%22top%22%5D');
		for (const address of ['https://example.com/overlay/?edges=%5B%22left%22%5D', '//elsewhere/overlay/', '/harness/?edges=%5B%22left%22%5D'])
			expect(window.__vorlixShell!.replaceAddress(address)).toBe(false);
		expect(classesOf(container.querySelectorAll('.glow'))).toEqual(['glow glow-top']);
	});
});

describe('still page', () => {
	it('is still with still=1 and offers the shell its hand-over, only then', () => {
		installBridge();
		const { root, unmount } = open('edges=%5B%22top%22%5D&pulse=1&effect=flash&still=1');
		runFrames();
		expect(root.classList.contains('still')).toBe(true);
		expect(root.classList.contains('pulsing')).toBe(true);
		expect(typeof window.__vorlixGlow?.dismiss).toBe('function');
		unmount();
		expect(window.__vorlixGlow).toBeUndefined();

		const plain = open('edges=%5B%22top%22%5D&pulse=1');
		expect(plain.root.classList.contains('still')).toBe(false);
		expect(window.__vorlixGlow).toBeUndefined();
	});

	it('stays still through a dismissal whose effect does not animate the page', () => {
		const sent = installBridge();
		const { root } = open('edges=%5B%22top%22%5D&effect=none&still=1');
		runFrames();
		dismissBegin(sent);
		expect(root.classList.contains('dismissing')).toBe(true);
		expect(root.classList.contains('still')).toBe(true);
	});

	it('takes the dismissal over at the pulse phase the shell gives, and resolves once drawn', async () => {
		installBridge();
		const { root } = open('edges=%5B%22top%22%5D&pulse=1&effect=ripple&still=1');
		runFrames();
		let resolved: boolean | undefined;
		void window.__vorlixGlow!.dismiss(650, 1).then((v) => (resolved = v));
		expect(root.classList.contains('still')).toBe(false);
		expect(root.classList.contains('dismissing')).toBe(true);
		expect(root.dataset.effect).toBe('ripple');
		expect(root.style.getPropertyValue('--pulse-delay')).toBe('-650ms');
		expect(root.style.opacity).toBe('');
		expect(classesOf(root.querySelectorAll('.effect'))).toEqual(['effect effect-ripple']);
		await Promise.resolve();
		expect(resolved).toBeUndefined();
		// Two frames: the first draws the hand-over, the second shows it has reached the screen.
		runFrames();
		await new Promise((r) => setTimeout(r, 0));
		expect(resolved).toBeUndefined();
		runFrames();
		await new Promise((r) => setTimeout(r, 0));
		expect(resolved).toBe(true);
	});
});
