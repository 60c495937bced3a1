// The patcher part of the demo's main page: it creates the patcher plug-in for the demo game's folder, runs
// a patch, shows the progress the plug-in reports back and offers Play, which launches the demo game.
// The main page includes it with <script src="patcher.js"></script> and calls patcherStart(options) once,
// and patcherPlay() from its Play button. Options: playWhenReady (Play by itself once the patch is ready)
// and onGameEnded (called when the game has ended).

var DEMO_GAME_FOLDER = 'DemoGame';
var DEMO_DIGEST_URL = 'http://127.0.0.1/demo/digest.xml';

function patcherObject() {
    return typeof external !== 'undefined' && external && external.createPlugin ? external : null;
}

var patcherOptions = {};
var patcherPlayed = false;

function pageElement(id) {
    return typeof document !== 'undefined' && document.getElementById ? document.getElementById(id) : null;
}

// The status line under the progress bar.
function showPatcherStatus(text, isError) {
    console.log('patcher: ' + text);
    var element = pageElement('status');
    if (element) {
        element.textContent = text;
        element.className = isError ? 'error' : '';
    }
}

function percentOf(done, total) {
    return total > 0 ? Math.floor(done * 100 / total) : 0;
}

// The progress bar, 0 to 100.
function showPatcherProgress(done, total) {
    var fill = pageElement('fill');
    if (fill) {
        fill.style.width = Math.max(0, Math.min(100, percentOf(done, total))) + '%';
    }
}

function showPlayReady(ready) {
    var play = pageElement('play');
    if (play) {
        play.className = ready ? 'ready' : '';
    }
}

// The plug-in reports through this object (its "callbackObject" parameter).
var PatcherCallbacks = {
    wrappedOnInit: function (state, integrity, command) { showPatcherStatus('Preparing (' + command + ')'); },
    wrappedOnStateChange: function (oldState, newState) { showPatcherStatus(oldState + ' -> ' + newState); },
    onStatusProgress: function (parsed, total) {
        showPatcherStatus('Checking files ' + parsed + '/' + total);
        showPatcherProgress(parsed, total);
    },
    onDownloadProgress: function (done, total) {
        showPatcherStatus('Downloading ' + percentOf(done, total) + '%');
        showPatcherProgress(done, total);
    },
    onInstallProgress: function (done, total) {
        showPatcherStatus('Installing ' + done + '/' + total);
        showPatcherProgress(done, total);
    },
    onProgress: function (done, total) {
        showPatcherStatus('Patching ' + percentOf(done, total) + '%');
        showPatcherProgress(done, total);
    },
    onRunIntilLaunchProgress: function (progress, total, phases) { showPatcherStatus('Starting, phases left ' + phases); },
    onReady: function (state) {
        showPatcherStatus('Ready to play (' + state + ')');
        showPatcherProgress(1, 1);
        showPlayReady(true);
        if (patcherOptions.playWhenReady && !patcherPlayed) {
            patcherPlay();
        }
    },
    onError: function (number, id, message) { showPatcherStatus('Error ' + number + ' ' + id + ': ' + message, true); },
    onLaunch: function () {
        showPatcherStatus('Game running');
        showPlayReady(false);
    },
    onExit: function (code, seconds) {
        showPatcherStatus('Game ended, code ' + code + ' after ' + seconds + ' s');
        showPlayReady(true);
        if (typeof patcherOptions.onGameEnded === 'function') {
            patcherOptions.onGameEnded();
        }
    },
    onLog: function (message) { console.log('patcher log: ' + message); }
};

// The launcher calls GameEvents.GameIsReady once a started game has signalled that it is ready.
var GameEvents = {
    GameIsReady: function () { showPatcherStatus('Game is ready'); }
};

function patcherStart(options) {
    patcherOptions = options || {};
    var patcher = patcherObject();
    if (!patcher) {
        showPatcherStatus('No patcher object', true);
        return;
    }
    showPatcherStatus('Plug-in version ' + patcher.pluginVersion);
    patcher.createPlugin(DEMO_GAME_FOLDER);
    patcher.addPluginParam(DEMO_GAME_FOLDER, 'callbackObject', 'PatcherCallbacks');
    patcher.performPluginCommand(DEMO_GAME_FOLDER, DEMO_DIGEST_URL, DEMO_GAME_FOLDER, 'update');
}

function patcherPlay() {
    var patcher = patcherObject();
    if (patcher) {
        patcherPlayed = true;
        showPatcherStatus('Starting the game');
        showPlayReady(false);
        patcher.performPluginCommand(DEMO_GAME_FOLDER, DEMO_DIGEST_URL, DEMO_GAME_FOLDER, 'launch');
    }
}
