// Dismiss-shortcut texts: how an accelerator is shown and how a key press becomes one.

export const DEFAULT_SHORTCUT = 'CommandOrControl+Shift+D';

/** Whether the web view runs on an Apple platform, where the symbols and Command apply. */
export function isApplePlatform(platform: string): boolean {
	return /Mac|iPhone|iPad/.test(platform);
}

const SHOWN: Record<string, [string, string]> = {
	CommandOrControl: ['Ctrl', '⌘'],
	CmdOrCtrl: ['Ctrl', '⌘'],
	Shift: ['Shift', '⇧'],
	Alt: ['Alt', '⌥'],
	Option: ['Alt', '⌥'],
	Control: ['Ctrl', '⌃'],
	Ctrl: ['Ctrl', '⌃'],
	Super: ['Win', '⌘'],
	Meta: ['Win', '⌘'],
	Cmd: ['Win', '⌘']
};

export function displayAccelerator(accelerator: string, apple: boolean): string {
	const parts = accelerator.split('+').map((part) => {
		const shown = Object.hasOwn(SHOWN, part) ? SHOWN[part] : undefined;
		return shown ? shown[apple ? 1 : 0] : part;
	});
	return parts.join(apple ? ' ' : ' + ');
}

const MODIFIER_CODE = /^(Shift|Control|Alt|Meta|OS)(Left|Right)?$/;
const FUNCTION_KEY = /^F([1-9]|1\d|2[0-4])$/;
const KEPT = new Set([
	'Space', 'Enter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
	'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period',
	'Slash', 'Backslash'
]);

/** The accelerator's key for a physical key code, or null when the key cannot be used. */
export function keyOfCode(code: string): string | null {
	if (code.startsWith('Key')) return code.slice(3);
	if (code.startsWith('Digit')) return code.slice(5);
	if (code.startsWith('Arrow')) return code.slice(5);
	return FUNCTION_KEY.test(code) || KEPT.has(code) ? code : null;
}

export type KeyPressOutcome =
	| { kind: 'wait' }
	| { kind: 'cancel' }
	| { kind: 'unusable' }
	| { kind: 'chord'; accelerator: string };

type KeyPress = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

/** What one key press does to a running recording. */
export function readKeyPress(e: KeyPress, apple: boolean): KeyPressOutcome {
	const anyModifier = e.ctrlKey || e.metaKey || e.altKey || e.shiftKey;
	if (e.code === 'Escape' && !anyModifier) return { kind: 'cancel' };
	if (!e.code || MODIFIER_CODE.test(e.code)) return { kind: 'wait' };
	const key = keyOfCode(e.code);
	if (key === null) return { kind: 'unusable' };
	const modifiers: string[] = [];
	if (apple ? e.metaKey : e.ctrlKey) modifiers.push('CommandOrControl');
	if (!apple && e.metaKey) modifiers.push('Super');
	if (apple && e.ctrlKey) modifiers.push('Control');
	if (e.altKey) modifiers.push('Alt');
	if (e.shiftKey) modifiers.push('Shift');
	if (modifiers.length === 0) return { kind: 'wait' };
	return { kind: 'chord', accelerator: [...modifiers, key].join('+') };
}

// The names the core's shortcut parser takes as modifiers, in any letter case.
const MODIFIER_NAMES = new Set(
	['CommandOrControl', 'CmdOrCtrl', 'Control', 'Ctrl', 'Shift', 'Alt', 'Option', 'Super', 'Meta', 'Command', 'Cmd'].map(
		(n) => n.toLowerCase()
	)
);

/**
 * Why typed text cannot be a desktop-wide shortcut, or null when it may be one. A key with
 * nothing held would be taken from every program, so typed text keeps the recorder's rule;
 * whether the names are real modifiers and keys is the core's to say when it registers them.
 */
export function typedShortcutProblem(text: string): string | null {
	if (text.trim() === '') return 'Type a shortcut, such as CommandOrControl+Shift+D.';
	const parts = text.split('+').map((p) => p.trim());
	if (parts.length === 1 && !MODIFIER_NAMES.has(parts[0].toLowerCase()))
		return 'A shortcut needs at least one modifier (Ctrl, Alt, Shift or Super) before its key, such as CommandOrControl+Shift+D.';
	return null;
}
