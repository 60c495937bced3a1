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

function showPatcherStatus(text) {
    console.log('patcher: ' + text);
    if (typeof document !== 'undefined' && document.getElementById) {
        var element = document.getElementById('patcher-status');
        if (element) {
            element.textContent = text;
        }
    }
}

// The plug-in reports through this object (its "callbackObject" parameter).
var PatcherCallbacks = {
    wrappedOnInit: function (state, integrity, command) { showPatcherStatus('init ' + state + ' ' + command); },
    wrappedOnStateChange: function (oldState, newState) { showPatcherStatus(oldState + ' -> ' + newState); },
    onStatusProgress: function (parsed, total) { showPatcherStatus('checking ' + parsed + '/' + total); },
    onDownloadProgress: function (done, total) {
        showPatcherStatus('downloading ' + (total > 0 ? Math.floor(done * 100 / total) : 0) + '%');
    },
    onInstallProgress: function (done, total) { showPatcherStatus('installing ' + done + '/' + total); },
    onProgress: function (done, total) { showPatcherStatus('progress ' + done + '/' + total); },
    onRunIntilLaunchProgress: function (progress, total, phases) { showPatcherStatus('starting, phases left ' + phases); },
    onReady: function (state) {
        showPatcherStatus('ready: ' + state);
        if (patcherOptions.playWhenReady && !patcherPlayed) {
            patcherPlay();
        }
    },
    onError: function (number, id, message) { showPatcherStatus('error ' + number + ' ' + id + ': ' + message); },
    onLaunch: function () { showPatcherStatus('game running'); },
    onExit: function (code, seconds) {
        showPatcherStatus('game ended, code ' + code + ' after ' + seconds + ' s');
        if (typeof patcherOptions.onGameEnded === 'function') {
            patcherOptions.onGameEnded();
        }
    },
    onLog: function (message) { console.log('patcher log: ' + message); }
};

// The launcher calls GameEvents.GameIsReady once a started game has signalled that it is ready.
var GameEvents = {
    GameIsReady: function () { showPatcherStatus('game is ready'); }
};

function patcherStart(options) {
    patcherOptions = options || {};
    var patcher = patcherObject();
    if (!patcher) {
        showPatcherStatus('no patcher object');
        return;
    }
    showPatcherStatus('plug-in version ' + patcher.pluginVersion);
    patcher.createPlugin(DEMO_GAME_FOLDER);
    patcher.addPluginParam(DEMO_GAME_FOLDER, 'callbackObject', 'PatcherCallbacks');
    patcher.performPluginCommand(DEMO_GAME_FOLDER, DEMO_DIGEST_URL, DEMO_GAME_FOLDER, 'update');
}

function patcherPlay() {
    var patcher = patcherObject();
    if (patcher) {
        patcherPlayed = true;
        showPatcherStatus('starting the game');
        patcher.performPluginCommand(DEMO_GAME_FOLDER, DEMO_DIGEST_URL, DEMO_GAME_FOLDER, 'launch');
    }
}
