// The stand-in page of the desktop program's tests: plain ES5, because the
// program's web engine has neither fetch nor async functions. Shown as it is
// (the program run from the build tree), it says what it is and whether the
// agent answers at SERVER_ADDRESS, and records the bridge's signals. Loaded
// with "?checks" (the tests), it also runs the automatic checks, which use
// every slot and signal of "webuibridge" and write the user's settings, shows
// each result on the page and keeps it in standIn.results; they turn the
// banner green. The modal pickers, saving a login, the login against the agent
// and quitting are functions the tests call.

// The small part of the DOM library the program's removal slots need.
function $(selector) {
    var nodes = selector.charAt(0) === "#"
        ? [document.getElementById(selector.substring(1))]
        : Array.prototype.slice.call(document.querySelectorAll(selector));
    nodes = nodes.filter(function (node) { return node; });
    return {
        length: nodes.length,
        get: function (i) { return nodes[i]; },
        remove: function () {
            nodes.forEach(function (node) { node.parentNode.removeChild(node); });
            return this;
        },
        text: function (value) {
            nodes.forEach(function (node) { node.textContent = value; });
            return this;
        }
    };
}

var standIn = (function () {
    var results = {};
    var events = [];
    var bridge = function () { return window.webuibridge; };

    function show(table, name, value) {
        var row = document.createElement("tr");
        var key = document.createElement("th");
        var cell = document.createElement("td");
        key.textContent = name;
        cell.textContent = JSON.stringify(value);
        row.appendChild(key);
        row.appendChild(cell);
        document.getElementById(table).appendChild(row);
    }

    function record(name, value) {
        results[name] = value;
        show("results", name, value);
        return value;
    }

    function recordEvent(signal, args) {
        var event = { signal: signal, args: Array.prototype.slice.call(args) };
        events.push(event);
        record("event " + events.length, event);
    }

    function showGlobals() {
        ["SERVER_ADDRESS", "LOOK_AND_FEEL", "NATIVEUI_ENABLED", "webuibridge"].forEach(function (name) {
            show("globals", name, typeof window[name] === "undefined" ? "(undefined)" : typeof window[name] === "object" ? "(object)" : window[name]);
        });
    }

    function connectSignals() {
        ["refreshServerAddress", "preferencesRead", "preferencesLoaded", "gotoRestoreState", "showConceptVideo"]
            .forEach(function (signal) {
                bridge()[signal].connect(function () { recordEvent(signal, arguments); });
            });
    }

    // Each check returns true when it passed.
    var checks = {
        slotsAreFunctions: function () {
            return ["selectFilesFoldersForBackup", "selectSingleFolderForBackup", "selectDatabaseLocation",
                "setLoginPreference", "fetchLoginPreferenceForVaultring", "fetchAllLoginPreferences",
                "getUserDocumentsDirectory", "getUserHomeDirectory", "expandTildesInPath", "publishBackupPlanToOS",
                "publishListFinishedForVaultring", "unpublishVaultring", "selectSingleFolderForRestore", "log",
                "shutdownApplication", "storeServerProxyID", "getServerProxyID", "getSuppressMachineSetupList",
                "setSuppressMachineSetupList", "collectGarbageNow", "getUserDisplayPreferenceBOOL",
                "setUserDisplayPreferenceBOOL", "getUserDefaultStorageLocationDirectory", "verifyPathWritable"]
                .every(function (slot) { return typeof bridge()[slot] === "function"; });
        },
        folders: function () {
            var home = record("getUserHomeDirectory", bridge().getUserHomeDirectory());
            var documents = record("getUserDocumentsDirectory", bridge().getUserDocumentsDirectory());
            return typeof home === "string" && home.length > 0 && typeof documents === "string";
        },
        tildesUnchanged: function () {
            return record("expandTildesInPath", bridge().expandTildesInPath("~/x")) === "~/x";
        },
        proxyIdKept: function () {
            var id = record("getServerProxyID", bridge().getServerProxyID());
            bridge().storeServerProxyID(id);
            return typeof id === "number" && bridge().getServerProxyID() === id;
        },
        suppressList: function () {
            bridge().setSuppressMachineSetupList("stand-in page", "a,b");
            return record("getSuppressMachineSetupList", bridge().getSuppressMachineSetupList("stand-in page")) === "a,b";
        },
        displayPreference: function () {
            bridge().setUserDisplayPreferenceBOOL("standInPageCheck", true);
            var on = bridge().getUserDisplayPreferenceBOOL("standInPageCheck");
            bridge().setUserDisplayPreferenceBOOL("standInPageCheck", false);
            var off = bridge().getUserDisplayPreferenceBOOL("standInPageCheck");
            record("getUserDisplayPreferenceBOOL", [on, off]);
            return on === true && off === false;
        },
        loginSignalsRunInsideTheCall: function () {
            var before = events.length;
            bridge().fetchLoginPreferenceForVaultring("00000000-0000-0000-0000-000000000000", "standInRead");
            bridge().fetchAllLoginPreferences("standInAll");
            var read = events[before], all = events[before + 1];
            return read && read.signal === "preferencesRead" && read.args[0] === "standInRead" &&
                typeof read.args[1] === "object" && all && all.signal === "preferencesLoaded" &&
                all.args[0] === "standInAll";
        },
        pageEmitsRefresh: function () {
            var before = events.length;
            bridge().refreshServerAddress();
            return events.length === before + 1 && events[before].signal === "refreshServerAddress";
        },
        storageAndWritability: function () {
            var folder = record("getUserDefaultStorageLocationDirectory", bridge().getUserDefaultStorageLocationDirectory());
            var home = bridge().getUserHomeDirectory();
            return typeof folder === "string" && record("verifyPathWritable", bridge().verifyPathWritable(home)) === true;
        },
        noOpSlots: function () {
            bridge().publishBackupPlanToOS("vr", "plan", "vr");
            bridge().publishListFinishedForVaultring("vr");
            bridge().unpublishVaultring("vr");
            bridge().collectGarbageNow();
            bridge().log("stand-in page checks ran");
            return true;
        },
        dollarRemoves: function () {
            var probe = document.createElement("div");
            probe.id = "dollarProbe";
            document.body.appendChild(probe);
            $("#dollarProbe").remove();
            return $("#dollarProbe").length === 0;
        }
    };

    // Says whether anything answers HTTP at the agent's address.
    function probeAgent() {
        var line = document.getElementById("agent");
        if (typeof SERVER_ADDRESS !== "string" || !SERVER_ADDRESS) {
            line.textContent = "The program gave no address of the agent.";
            return;
        }
        var request = new XMLHttpRequest();
        request.open("GET", SERVER_ADDRESS + "/vrapi/status");
        request.onreadystatechange = function () {
            if (request.readyState !== 4) return;
            line.textContent = request.status !== 0
                ? "The agent is reachable at " + SERVER_ADDRESS + "."
                : "The agent is not reachable at " + SERVER_ADDRESS + ".";
        };
        request.send();
    }

    function start() {
        showGlobals();
        var banner = document.getElementById("banner");
        var withChecks = /[?&]checks(=|&|$)/.test(window.location.search);
        banner.hidden = !withChecks;
        if (!bridge()) {
            banner.textContent = "no webuibridge";
            document.getElementById("agent").textContent = "This page was opened without the program's bridge.";
            return;
        }
        connectSignals();
        // The agent's current address, as the program knows it.
        bridge().refreshServerAddress();
        if (!withChecks) {
            probeAgent();
            return;
        }
        document.getElementById("agent").textContent = "The agent is not looked for while the checks run.";
        embedMovieView();
        runChecks();
    }

    // The program's movie plug-in, as the web package embeds it.
    function embedMovieView() {
        var movie = document.createElement("object");
        movie.id = "movie";
        movie.type = "application/x-qt-plugin";
        movie.setAttribute("classid", "PhononMovieView");
        movie.width = 480;
        movie.height = 385;
        [["width", "480"], ["height", "385"]].forEach(function (pair) {
            var param = document.createElement("param");
            param.name = pair[0];
            param.value = pair[1];
            movie.appendChild(param);
        });
        document.body.appendChild(movie);
    }

    function runChecks() {
        var banner = document.getElementById("banner");
        var failed = [];
        for (var name in checks) {
            var passed = false;
            try { passed = checks[name](); } catch (e) { record("exception in " + name, String(e)); }
            if (!passed) failed.push(name);
        }
        record("failedChecks", failed);
        banner.textContent = failed.length ? "failed: " + failed.join(", ") : "all checks passed";
        banner.className = failed.length ? "failed" : "passed";
    }

    // Logs in through the agent's UI API and reads its status with the session
    // token; done(status, token, body) gets the last reply.
    function login(pool, name, password, done) {
        var request = new XMLHttpRequest();
        request.open("POST", SERVER_ADDRESS + "/vrapi/vaultrings/" + encodeURIComponent(pool) + "/login");
        request.setRequestHeader("Content-Type", "application/json");
        request.onreadystatechange = function () {
            if (request.readyState !== 4) return;
            var token = request.getResponseHeader("X-VR-Auth");
            record("loginStatus", request.status);
            if (request.status !== 200 || !token) { if (done) done(request.status, token, request.responseText); return; }
            var status = new XMLHttpRequest();
            status.open("GET", SERVER_ADDRESS + "/vrapi/status");
            status.setRequestHeader("X-VR-Auth", token);
            status.onreadystatechange = function () {
                if (status.readyState !== 4) return;
                record("statusReply", status.status);
                if (done) done(status.status, token, status.responseText);
            };
            status.send();
        };
        request.send(JSON.stringify({ name: name, password: password }));
    }

    return {
        results: results,
        events: events,
        start: start,
        login: login,
        pickForBackup: function (path) { return record("selectFilesFoldersForBackup", bridge().selectFilesFoldersForBackup(path)); },
        pickSingleForBackup: function (path) { return record("selectSingleFolderForBackup", bridge().selectSingleFolderForBackup(path)); },
        pickDatabaseLocation: function (path) { return record("selectDatabaseLocation", bridge().selectDatabaseLocation(path)); },
        pickForRestore: function (path) { return record("selectSingleFolderForRestore", bridge().selectSingleFolderForRestore(path)); },
        saveLogin: function (pool, savePassword, name, password) { bridge().setLoginPreference(pool, savePassword, name, password); },
        shutdown: function () { bridge().shutdownApplication(); }
    };
})();
